// Filing benchmark: messages of 10 KB and 1 MB filed per second (temporary file, extended
// attributes, move into place), with and without the flush to disk that comes before the first
// DELE, beside a plain write of the same bytes to new files in the same run. Then the two ways
// to make a batch of filed messages durable: an fsync of every file plus the folder, or one
// syncfs of the file system. The cases run alternately and the best round counts, so the ratios
// hold on a noisy machine.
//
//   build/filing_bench           in a fresh folder under $TMPDIR (or /tmp)
//   build/filing_bench FOLDER    in an existing FOLDER, to measure another file system
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "mail_file.h"
#include "platform.h"
#include "unique_fd.h"

namespace {

const int ROUNDS = 3;

const char* fileSystemName(const std::string& folder) {
  struct statfs info;
  if (statfs(folder.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      return "other";
  }
}

void removeAll(const std::vector<std::string>& names) {
  for (const std::string& name : names) unlink(name.c_str());
}

bool flushed(MailFolder* folder) {
  Error error;
  return folder->flushFiled(&error);
}

bool syncAll(const std::string& folder) {
  int err = 0;
  return platform::syncFileSystem(folder, &err);
}

// Writes every message to a new file of its own, as fast as the system allows.
bool plainWrite(const std::string& folder, const std::vector<std::string>& messages,
                std::vector<std::string>* names) {
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string name = folder + "plain-" + std::to_string(i);
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    if (!fd.valid()) return false;
    names->push_back(name);
    const std::string& text = messages[i];
    size_t done = 0;
    while (done < text.size()) {
      ssize_t written = write(fd.get(), text.data() + done, text.size() - done);
      if (written <= 0) return false;
      done += static_cast<size_t>(written);
    }
    if (!fd.close()) return false;
  }
  return true;
}

bool fileAll(const std::string& folder, const std::vector<std::string>& messages,
             MailFolder* context, std::vector<std::string>* names) {
  for (const std::string& message : messages) {
    Parser parser(message, folder, context);
    if (!parser.isFiled()) return false;
    names->push_back(parser.getFiledName());
  }
  return true;
}

// The other way to make a batch durable: every file, then the folder that names them.
bool fsyncEach(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0) return false;
  }
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && fsync(dir.get()) == 0;
}

struct Throughput {
  double plain = 0, filed = 0, flushed = 0;  // best messages per second
};

bool measureThroughput(const std::string& folder, size_t size, int count, Throughput* best) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(benchMessage(size, i, "\r\n"));
  for (int round = 0; round < ROUNDS; ++round) {
    for (int which = 0; which < 3; ++which) {
      // Start each case with nothing dirty, so that no case pays for another's write-back.
      syncAll(folder);
      std::vector<std::string> names;
      MailFolder context("", "");
      double start = nowSeconds();
      bool ok = which == 0 ? plainWrite(folder, messages, &names)
                           : fileAll(folder, messages, &context, &names) &&
                                 (which == 1 || flushed(&context));
      double rate = count / (nowSeconds() - start);
      removeAll(names);
      if (!ok) return false;
      double* slot = which == 0 ? &best->plain : which == 1 ? &best->filed : &best->flushed;
      *slot = std::max(*slot, rate);
    }
  }
  return true;
}

struct Durability {
  double fsyncEach = 1e9, syncfs = 1e9;  // best seconds per batch
};

bool measureDurability(const std::string& folder, size_t size, int count, Durability* best) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(benchMessage(size, i, "\r\n"));
  for (int round = 0; round < ROUNDS; ++round) {
    for (int which = 0; which < 2; ++which) {
      syncAll(folder);
      std::vector<std::string> names;
      MailFolder context("", "");
      if (!fileAll(folder, messages, &context, &names)) return false;
      double start = nowSeconds();
      bool ok = which == 0 ? fsyncEach(folder, names) : flushed(&context);
      double seconds = nowSeconds() - start;
      removeAll(names);
      if (!ok) return false;
      double* slot = which == 0 ? &best->fsyncEach : &best->syncfs;
      *slot = std::min(*slot, seconds);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string madeFolder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/mailtrawl-filing-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      printf("Error: cannot make a folder under %s.\n", pattern.c_str());
      return 1;
    }
    folder = madeFolder = buffer.data();
  }
  if (folder.back() != '/') folder += '/';
  printf("filing in %s (%s), best of %d rounds\n\n", folder.c_str(), fileSystemName(folder),
         ROUNDS);

  struct Case {
    const char* label;
    size_t size;
    int count;
  };
  const Case cases[] = {{"10 KB", 10 * 1024, 2000}, {"1 MB", 1024 * 1024, 50}};
  printf("%-6s %6s %12s %12s %6s %14s %6s\n", "size", "count", "plain/s", "filed/s", "ratio",
         "filed+flush/s", "ratio");
  bool ok = true;
  for (const Case& c : cases) {
    Throughput best;
    if (!measureThroughput(folder, c.size, c.count, &best)) {
      printf("Error: the %s case failed.\n", c.label);
      ok = false;
      continue;
    }
    printf("%-6s %6d %12.0f %12.0f %6.2f %14.0f %6.2f\n", c.label, c.count, best.plain, best.filed,
           best.filed / best.plain, best.flushed, best.flushed / best.plain);
  }

  printf("\nmaking one batch durable   fsync each + folder   one syncfs   syncfs faster by\n");
  const Case batches[] = {
      {"10 KB", 10 * 1024, 200}, {"10 KB", 10 * 1024, 1000}, {"1 MB", 1024 * 1024, 20}};
  for (const Case& c : batches) {
    Durability best;
    if (!measureDurability(folder, c.size, c.count, &best)) {
      printf("Error: the %s durability case failed.\n", c.label);
      ok = false;
      continue;
    }
    printf("%5d x %-6s %25.1f ms %9.1f ms %13.2fx\n", c.count, c.label, best.fsyncEach * 1000,
           best.syncfs * 1000, best.fsyncEach / best.syncfs);
  }
  if (!madeFolder.empty()) rmdir(madeFolder.c_str());
  return ok ? 0 : 1;
}
