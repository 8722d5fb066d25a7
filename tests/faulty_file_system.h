// A file system for tests: the real one underneath, every call counted by its kind, any kind
// made to fail at its Nth call (or at every one) with a chosen errno, and a watcher that sees
// each call before it is made. Safe to use from several threads at once.
#ifndef MAILTRAWL_TESTS_FAULTY_FILE_SYSTEM_H_
#define MAILTRAWL_TESTS_FAULTY_FILE_SYSTEM_H_

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "file_system.h"

class FaultyFileSystem : public FileSystem {
 public:
  // Every call of one kind: 0 in failAt().
  static const size_t EVERY = 0;

  // What a watcher is told of a call, before it is made: its kind, the descriptor it is made
  // through (-1 for none), and what it names (the file, folder or attribute; for a sync, what
  // it is for).
  struct Seen {
    Call call;
    int fd;
    std::string what;
  };
  using Watcher = std::function<void(const Seen& seen)>;

  // Over FileSystem::real(), or over `under`.
  explicit FaultyFileSystem(FileSystem* under = FileSystem::real()) : under_(under) {}

  // The `nth` call of kind `call` from now on (counting from 1), or every one (EVERY), fails
  // with `err` and does nothing. A call matches only when what it names holds `naming` ("" for
  // any). One rule per kind; a later one replaces it.
  void failAt(Call call, size_t nth, int err, const std::string& naming = "");
  // The same from the `nth` such call on: it and every later one fail.
  void failFrom(Call call, size_t nth, int err, const std::string& naming = "");
  // No call fails any more.
  void clearFailures();
  // How many calls of that kind were made (failed ones included), and how many failed.
  size_t count(Call call) const;
  size_t failed(Call call) const;
  // Sees every call before it is made, on the caller's thread (nullptr for none). It must not
  // call this file system.
  void watch(Watcher watcher);

  Error openAt(int dirFd, const std::string& name, int flags, unsigned mode, UniqueFd* fd,
               const std::string& doing) override;
  Error createUnnamed(const std::string& folder, UniqueFd* fd) override;
  Error write(int fd, const char* data, size_t length, const std::string& doing) override;
  Error readAt(int fd, char* data, size_t length, long long offset, size_t* got,
               const std::string& doing) override;
  Error truncate(int fd, long long length, const std::string& doing) override;
  Error sync(int fd, SyncTarget target, const std::string& doing) override;
  Error rename(int dirFd, const std::string& from, const std::string& to,
               const std::string& doing) override;
  Error renameNoReplace(int dirFd, const std::string& from, const std::string& to) override;
  Error nameUnnamed(int fd, const std::string& to) override;
  Error remove(int dirFd, const std::string& name, const std::string& doing) override;
  Error setAttribute(int fd, const std::string& name, const std::string& value) override;

 private:
  struct Rule {
    size_t nth;
    int err;
    std::string naming;
    bool onward;
    size_t matched = 0;
  };
  // Counts the call, shows it to the watcher, and says whether it is to fail (*err then holds
  // the errno value).
  bool fails(Call call, int fd, const std::string& what, int* err);
  // The failure of a call that was made to fail.
  static Error failure(const std::string& doing, int err);

  FileSystem* under_;
  mutable std::mutex mutex_;
  std::map<Call, size_t> counts_;
  std::map<Call, size_t> failures_;
  std::map<Call, Rule> rules_;
  Watcher watcher_;
};

#endif  // MAILTRAWL_TESTS_FAULTY_FILE_SYSTEM_H_
