// Thin shims over what the operating system does differently on Linux: where the settings file
// and the state folder live, extended attributes, unnamed files given a name later, moving a file
// into place without replacing another, flushing to disk, whether a folder takes new files,
// standard output kept in an unnamed file, running a tool, the broken-pipe signal and the
// signals that ask a run to stop. Nothing outside platform.cc includes <sys/xattr.h>,
// starts a process or installs a signal handler.
#ifndef MAILTRAWL_PLATFORM_H_
#define MAILTRAWL_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "unique_fd.h"

namespace platform {

// The settings file paths to try, in order: $XDG_CONFIG_HOME/mailtrawl.settings when
// XDG_CONFIG_HOME is an absolute path, else $HOME/.config/mailtrawl.settings; then the BeOS
// location "/boot/home/config/settings/mailtrawl.settings".
std::vector<std::string> settingsFileCandidates();

// $HOME, or "" when it is not set.
std::string homeFolder();

// The folder that keeps what runs remember between them: $XDG_STATE_HOME/mailtrawl when
// XDG_STATE_HOME is an absolute path, else $HOME/.local/state/mailtrawl; "" when HOME is not set
// either. The folder may not exist yet.
std::string stateFolder();

// Each shim that can fail returns an Error of Kind::kSystem built where the call failed: the
// `doing` it is given (what the call was for, naming the file: "flushing /home/alice/mail/x"),
// then the errno text. The caller sets what the failure means with Error::within() when the
// line needs more than that.

// Makes the folder `path` and the parents it lacks, each new one with `mode`. No failure when it
// stands as a folder afterwards (also when it was there already).
Error makeFolders(const std::string& path, unsigned mode);

// strerror(err) as a std::string.
std::string errorText(int err);

// Sets the extended attribute "user." + name on the open file to exactly the bytes of value.
Error setAttribute(int fd, const std::string& name, const std::string& value);

// Writes all `length` bytes to fd, completing short writes and retrying EINTR. A socket is
// written with send(MSG_NOSIGNAL), so that a peer that went away fails the write with EPIPE
// rather than end the process.
Error writeAll(int fd, const char* data, size_t length, const std::string& doing,
               bool isSocket = false);

// Creates a file without a name in `folder` ("" for the current one), open for writing, with
// mode 0600, into *fd: a process that dies before naming it leaves nothing behind. Fails when the
// file system (or the system) cannot, or when /proc, which naming it needs, is not there.
Error createUnnamed(const std::string& folder, UniqueFd* fd);
// Gives the unnamed file open as `fd` the name `to`, only if nothing of that name exists (errno
// EEXIST when the name is taken).
Error nameUnnamed(int fd, const std::string& to);

// Moves `from` to `to` only if nothing named `to` exists (errno EEXIST when the name is taken).
// Where the file system has no such rename, a hard link and the removal of `from` stand in; when
// `from` cannot be removed, the link is taken back, so that one file never stands under both
// names.
Error renameNoReplace(const std::string& from, const std::string& to);

// The same within the folder open as `dirFd`: `from` and `to` are names in it.
Error renameNoReplaceAt(int dirFd, const std::string& from, const std::string& to);

// Makes the open file's data and metadata durable (fsync). For a folder, that covers the names in
// it.
Error syncFile(int fd, const std::string& doing);
// Flushes the whole file system that holds the open descriptor to stable storage (data and
// metadata of every file, renames included). A descriptor opened before the writes also hears of
// write-back failures that another process was told of first.
Error syncFileSystem(int fd, const std::string& doing);

// No failure when this process may create files in `folder`: it exists, is a folder (or a link
// to one), and its effective user may write and search it. Otherwise the errno value of why not
// (ENOENT, ENOTDIR, EACCES, EROFS, ...), with `folder` as what failed.
Error checkWritableFolder(const std::string& folder);

// Makes standard output (descriptor 1) an unnamed file of its own, readable and writable, made in
// $TMPDIR (or /tmp), or in memory where the system cannot make one there. *original gets the
// standard output it replaced (not passed on to tools). Written through descriptor 1 as before,
// by this process and the tools it runs, the file holds what would have been printed, in order.
Error divertStandardOutput(UniqueFd* original);
// Writes everything the file open as `fromFd` holds, from its start, to `toFd`, a part at a time.
Error copyFromStart(int fromFd, int toFd);

// Raises this process's limit of open files to `wanted` where the hard limit allows (never
// lowers it); the limit as it stands afterwards. A program that uses poll() rather than select()
// may hold more than the 1,024 descriptors most systems give by default.
size_t raiseOpenFilesLimit(size_t wanted);
// Grows this process's descriptor table to hold `count` descriptors now (within the limit of
// open files). Call it while the process has one thread: once threads share the table, each
// time it doubles waits for an RCU grace period, milliseconds in which every thread that opens a
// file waits too.
void reserveDescriptors(size_t count);

// Whether the file system that holds the open descriptor is better flushed file by file than
// whole (syncfs): one reached over a network or through a user-space server, where a flush of the
// whole file system is not one commit and may not even reach the server. For one it cannot tell,
// true.
bool flushesEachFileBetter(int fd);

// Asks the kernel to start writing `length` bytes of the open file from `offset` to its device,
// without waiting for them and without making them durable (no metadata, no cache flush of the
// device). Only a head start for a later syncFile(), which still has to be called; a failure
// here is not reported, because that flush hears of it.
void startWriteBack(int fd, long long offset, long long length);

// The full path of an executable named `tool` on $PATH, or "" when there is none.
std::string findOnPath(const std::string& tool);

// Runs the executable at `path` with `args` (argv[1...]), no shell, standard input from
// /dev/null and standard output and error shared with ours, in a process group of its own, with
// every signal at its default disposition and none blocked, and waits at most timeoutMs for it
// to end. When it has not ended by then, its process group (the tool and whatever it started) is
// killed with SIGKILL and the tool waited for, within a bound of its own. No failure when it
// ended by itself (its exit status is not judged); "running <path>: <why>" when it could not be
// started; "<path> did not finish within <bound>", with errno ETIMEDOUT, when it was killed.
Error runTool(const std::string& path, const std::vector<std::string>& args, int timeoutMs);

// Runs `command` with "/bin/sh -c", standard input and standard error from and to /dev/null,
// in a process group of its own with every signal at its default, and collects its standard
// output into *output (at most maxOutput bytes are kept; the rest is read and dropped) until it
// closes, then waits for the command to end; all within timeoutMs. *exitStatus gets its exit
// status (128 + the signal for one that a signal ended). No failure when it ended by itself,
// whatever its status; "running /bin/sh: <why>" when it could not be started; "the command did
// not finish within <bound>", with errno ETIMEDOUT, when its group was killed at the bound.
// The collected bytes may be a secret: the buffers they passed through are wiped.
Error runCommandForOutput(const std::string& command, int timeoutMs, size_t maxOutput,
                          std::string* output, int* exitStatus);

// Keeps the secrets in this process's memory from others: no core file, and no other process
// of the user may read its memory or attach to it (prctl(PR_SET_DUMPABLE, 0), RLIMIT_CORE 0).
void protectMemory();

// Milliseconds on the monotonic clock: every bound of a run is measured on it.
long long nowMs();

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
