// Filing benchmark: messages of 10 KB and 1 MB filed per second on one thread (unnamed file,
// extended attributes, text and record made durable in rounds, then named), with and without the
// flush of the names that comes before the first DELE, beside a plain write of the same bytes to
// new files in the same run, and the cost of the record of what was filed. Then the rounds and
// the flush of a batch of filed messages, the three ways: a flush of the whole file system
// (syncfs), a sync of each file and of the folder, and the way the program chooses; on a quiet
// disk, and on a busy one, where another process left 512 MB of unwritten data on the same file
// system. The cases run alternately and the best round counts,
// so the ratios hold on a noisy machine.
//
//   build/filing_bench           in a fresh folder under $TMPDIR (or /tmp)
//   build/filing_bench FOLDER    in an existing FOLDER, to measure another file system
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "mail_file.h"
#include "mail_folder.h"
#include "state_record.h"
#include "platform.h"
#include "unique_fd.h"

namespace {

const int ROUNDS = 3;

void removeAll(const std::vector<std::string>& names) {
  for (const std::string& name : names) unlink(name.c_str());
}

bool flushed(MailFolder* folder) { return !folder->flushFiled().failed(); }

bool syncAll(const std::string& folder) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && !platform::syncFileSystem(fd.get(), "flushing " + folder).failed();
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

// Files every message on this thread: each text written, taken into the folder, and filed in
// rounds (texts and record durable, then names) as the rounds fall due.
bool fileAll(const std::string& folder, const std::vector<std::string>& messages,
             MailFolder* context, std::vector<std::string>* names) {
  auto round = [&] {
    for (const std::unique_ptr<MailFile>& file : context->fileRound()) {
      if (file->name().empty()) return false;
      names->push_back(file->name());
    }
    return true;
  };
  for (const std::string& message : messages) {
    auto mailFile = std::make_unique<MailFile>(folder, context->fileOptions());
    mailFile->append(message.data(), message.size());
    mailFile->complete();
    if (!context->take(std::move(mailFile)).filed()) return false;
    if (context->roundDue(platform::nowMs()) && !round()) return false;
  }
  while (context->waiting() > 0) {
    if (!round()) return false;
  }
  return true;
}

struct Throughput {
  double plain = 0, filed = 0, flushed = 0;  // best messages per second
};

// With `record`, the filing also fingerprints each text and adds it to a record in `folder`.
bool measureThroughput(const std::string& folder, size_t size, int count, bool record,
                       Throughput* best) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(benchMessage(size, i, "\r\n"));
  for (int round = 0; round < ROUNDS; ++round) {
    for (int which = 0; which < 3; ++which) {
      // Start each case with nothing dirty, so that no case pays for another's write-back.
      syncAll(folder);
      std::vector<std::string> names;
      MailFolder context("", "");
      StateRecord state;
      if (StateRecord::load(folder + "bench.record", &state).failed()) return false;
      if (record) context.useRecord(&state);
      double start = nowSeconds();
      bool ok = which == 0 ? plainWrite(folder, messages, &names)
                           : fileAll(folder, messages, &context, &names) &&
                                 (which == 1 || flushed(&context));
      double rate = count / (nowSeconds() - start);
      removeAll(names);
      unlink((folder + "bench.record").c_str());
      if (!ok) return false;
      double* slot = which == 0 ? &best->plain : which == 1 ? &best->filed : &best->flushed;
      *slot = std::max(*slot, rate);
    }
  }
  return true;
}

const MailFolder::FlushWay WAYS[] = {MailFolder::FlushWay::FILE_SYSTEM,
                                     MailFolder::FlushWay::EACH_FILE,
                                     MailFolder::FlushWay::CHEAPER};

struct Flush {
  double flush[3] = {1e9, 1e9, 1e9};  // best seconds of the flush alone, by WAYS
  double total[3] = {1e9, 1e9, 1e9};  // best seconds of filing and flush
};

bool measureFlush(const std::string& folder, size_t size, int count, size_t busyBytes,
                  Flush* best) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(benchMessage(size, i, "\r\n"));
  std::string ballast = folder + "busy.ballast";
  for (int round = 0; round < ROUNDS; ++round) {
    for (int which = 0; which < 3; ++which) {
      syncAll(folder);
      if (busyBytes > 0 && !leaveUnwritten(ballast, busyBytes)) return false;
      std::vector<std::string> names;
      MailFolder context("", "");
      context.setFlushWay(WAYS[which]);
      double start = nowSeconds();
      if (!fileAll(folder, messages, &context, &names)) return false;
      double filed = nowSeconds();
      bool ok = flushed(&context);
      double end = nowSeconds();
      removeAll(names);
      if (!ok) return false;
      best->flush[which] = std::min(best->flush[which], end - filed);
      best->total[which] = std::min(best->total[which], end - start);
    }
  }
  unlink(ballast.c_str());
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
  printf("filing in %s (%s), best of %d rounds\n\n", folder.c_str(),
         fileSystemName(folder).c_str(), ROUNDS);

  struct Case {
    const char* label;
    size_t size;
    int count;
    bool record;
  };
  const Case cases[] = {{"10 KB", 10 * 1024, 2000, false},
                        {"1 MB", 1024 * 1024, 50, false},
                        {"10 KB, with the record", 10 * 1024, 2000, true},
                        {"1 MB, with the record", 1024 * 1024, 50, true}};
  printf("%-22s %6s %10s %10s %6s %14s %6s\n", "size", "count", "plain/s", "filed/s", "ratio",
         "filed+flush/s", "ratio");
  bool ok = true;
  for (const Case& c : cases) {
    Throughput best;
    if (!measureThroughput(folder, c.size, c.count, c.record, &best)) {
      printf("Error: the %s case failed.\n", c.label);
      ok = false;
      continue;
    }
    printf("%-22s %6d %10.0f %10.0f %6.2f %14.0f %6.2f\n", c.label, c.count, best.plain,
           best.filed, best.filed / best.plain, best.flushed, best.flushed / best.plain);
  }

  const Case batches[] = {{"10 KB", 10 * 1024, 200, false},
                          {"10 KB", 10 * 1024, 1000, false},
                          {"1 MB", 1024 * 1024, 20, false}};
  for (size_t busy : {size_t{0}, size_t{512} * 1024 * 1024}) {
    printf("\nthe flush before DELE on a %s, ms: the flush alone (filing and flush)\n",
           busy == 0 ? "quiet disk" : "busy disk (another process left 512 MB unwritten)");
    printf("%-14s %20s %20s %20s %12s %12s\n", "batch", "whole file system", "each file",
           "chosen", "each/whole", "chosen/whole");
    for (const Case& c : batches) {
      Flush best;
      if (!measureFlush(folder, c.size, c.count, busy, &best)) {
        printf("Error: the %s flush case failed.\n", c.label);
        ok = false;
        continue;
      }
      char label[32];
      snprintf(label, sizeof label, "%d x %s", c.count, c.label);
      printf("%-14s", label);
      for (int way = 0; way < 3; ++way) {
        printf(" %9.1f (%8.1f)", best.flush[way] * 1000, best.total[way] * 1000);
      }
      printf(" %5.2f (%4.2f) %5.2f (%4.2f)\n", best.flush[1] / best.flush[0],
             best.total[1] / best.total[0], best.flush[2] / best.flush[0],
             best.total[2] / best.total[0]);
      fflush(stdout);
    }
  }
  if (!madeFolder.empty()) rmdir(madeFolder.c_str());
  return ok ? 0 : 1;
}
