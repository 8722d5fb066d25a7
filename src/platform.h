// Thin shims over what the operating system does differently on Linux: where the settings file
// and the state folder live, extended attributes, unnamed files given a name later, moving a file
// into place without replacing another, flushing to disk, running a tool, the broken-pipe signal
// and the signals that ask a run to stop. Nothing outside platform.cc includes <sys/xattr.h>,
// starts a process or installs a signal handler.
#ifndef MAILTRAWL_PLATFORM_H_
#define MAILTRAWL_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The settings file paths to try, in order: $XDG_CONFIG_HOME/mailtrawl.settings when
// XDG_CONFIG_HOME is an absolute path, else $HOME/.config/mailtrawl.settings; then the BeOS
// location "/boot/home/config/settings/mailtrawl.settings".
std::vector<std::string> settingsFileCandidates();

// The folder that keeps what runs remember between them: $XDG_STATE_HOME/mailtrawl when
// XDG_STATE_HOME is an absolute path, else $HOME/.local/state/mailtrawl; "" when HOME is not set
// either. The folder may not exist yet.
std::string stateFolder();

// Makes the folder `path` and the parents it lacks, each new one with `mode`. True when it
// stands as a folder afterwards (also when it was there already); otherwise false with *err set.
bool makeFolders(const std::string& path, unsigned mode, int* err);

// strerror(err) as a std::string.
std::string errorText(int err);

// Sets the extended attribute "user." + name on the open file to exactly the bytes of value.
// Returns true on success; otherwise false with *err set to errno.
bool setAttribute(int fd, const std::string& name, const std::string& value, int* err);

// Writes all `length` bytes to fd, completing short writes and retrying EINTR. A socket is
// written with send(MSG_NOSIGNAL), so that a peer that went away fails the write with EPIPE
// rather than end the process. Returns false on failure, with errno set.
bool writeAll(int fd, const char* data, size_t length, bool isSocket = false);

// Creates a file without a name in `folder` ("" for the current one), open for writing, with
// mode 0600: a process that dies before naming it leaves nothing behind. -1 with *err set when
// the file system (or the system) cannot, or /proc, which naming it needs, is not there.
int createUnnamed(const std::string& folder, int* err);
// Gives the unnamed file open as `fd` the name `to`, only if nothing of that name exists. True on
// success; otherwise false with *err set (EEXIST when the name is taken).
bool nameUnnamed(int fd, const std::string& to, int* err);

// Moves `from` to `to` only if nothing named `to` exists. Returns true on success; otherwise
// false with *err set to errno (EEXIST when the name is taken). Where the file system has no such
// rename, a hard link and the removal of `from` stand in; when `from` cannot be removed, the
// link is taken back, so that one file never stands under both names.
bool renameNoReplace(const std::string& from, const std::string& to, int* err);

// Makes the open file's data and metadata durable (fsync). True on success; otherwise false with
// *err set to errno. For a folder, that covers the names in it.
bool syncFile(int fd, int* err);
// Flushes the whole file system that holds `path` to stable storage (data and metadata of every
// file, renames included). Returns true on success; otherwise false with *err set to errno.
bool syncFileSystem(const std::string& path, int* err);
// The same through a descriptor already open on that file system. A descriptor opened before the
// writes also hears of write-back failures that another process was told of first.
bool syncFileSystem(int fd, int* err);

// How many bytes of file data the whole system holds that are not on their device yet (dirty or
// being written back), or -1 when that cannot be told.
long long unwrittenBytes();

// Asks the kernel to start writing `length` bytes of the open file from `offset` to its device,
// without waiting for them and without making them durable (no metadata, no cache flush of the
// device). Only a head start for a later syncFile(), which still has to be called; a failure
// here is not reported, because that flush hears of it.
void startWriteBack(int fd, long long offset, long long length);

// The full path of an executable named `tool` on $PATH, or "" when there is none.
std::string findOnPath(const std::string& tool);

enum class ToolResult { kEnded, kNotStarted, kTimedOut };
// Runs the executable at `path` with `args` (argv[1...]), no shell, standard input from
// /dev/null and standard output and error shared with ours, in a process group of its own, and
// waits at most timeoutMs for it to end. When it has not ended by then, its process group (the
// tool and whatever it started) is killed with SIGKILL and the tool waited for: kTimedOut.
// kEnded when it ended by itself (its exit status is not judged); kNotStarted with *err set to
// errno when it could not be started.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args, int timeoutMs,
                   int* err);

// False only when no process of that id exists (one of another user counts as alive).
bool processAlive(long pid);

// Makes a write to a closed socket fail with EPIPE rather than end the process.
void ignoreBrokenPipe();

// Makes SIGTERM and SIGINT ask the run to stop instead of ending the process at once: the
// handler only notes the signal, and every wait for the server notices it through stopFd().
// Interrupted system calls are not restarted, so a wait in the kernel returns at once.
void installStopHandlers();
// The signal that asked the run to stop (SIGTERM or SIGINT), or 0 when none came.
int stopSignal();
// A descriptor that turns readable once a stop was asked for and stays so, for poll(); -1 before
// installStopHandlers().
int stopFd();
// "SIGTERM", "SIGINT", or "signal N".
std::string signalName(int signal);

}  // namespace platform

#endif  // MAILTRAWL_PLATFORM_H_
