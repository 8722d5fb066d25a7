// The transcript's held places: what a filing comes to stands where the session handed the
// message over, whenever the filing settles it, and the first failure in the transcript's order
// decides the exit status.
#include "transcript.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

TEST(TranscriptTest, LinesAfterAHeldPlaceWaitForIt) {
  CaptureStdout capture;
  transcript::flush();
  ExitStatus status;
  transcript::echo("RETR 1\r\n+OK\r\n");
  transcript::Place first = transcript::hold();
  transcript::echo("LIST 2\r\n+OK 2 10\r\nRETR 2\r\n+OK\r\n");
  transcript::Place second = transcript::hold();
  transcript::echo("LIST 3\r\n");
  transcript::fail(&status, STATUS_TEMPORARY);
  // The second filing is done first: nothing of it may pass the first.
  transcript::settle(second, "Error: two.\n", &status, STATUS_LOCAL_FILE);
  transcript::flush();
  EXPECT_EQ("RETR 1\r\n+OK\r\n", capture.text());
  EXPECT_FALSE(status.failed()) << "a failure counted before the lines held before it";
  transcript::settle(first, "Error: one.\n", &status, STATUS_MAIL_FOLDER);
  transcript::flush();
  EXPECT_EQ("RETR 1\r\n+OK\r\nError: one.\nLIST 2\r\n+OK 2 10\r\nRETR 2\r\n+OK\r\nError: two.\n"
            "LIST 3\r\n",
            capture.text());
  EXPECT_EQ(STATUS_MAIL_FOLDER, status.value());
}

// A session that waits for the server has asked for what it printed to go out: lines that were
// held then go out as soon as their place is settled, from the filing's thread. (Standard output
// is taken here without CaptureStdout, whose look writes out what is gathered.)
TEST(TranscriptTest, HeldLinesGoOutWhenSettledDuringAWait) {
  transcript::flush();
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  transcript::Place place = transcript::hold();
  transcript::echo("LIST 2\r\n");
  transcript::flush();
  std::string whileHeld = out.str();
  std::thread filer([place] { transcript::settle(place, ""); });
  filer.join();
  std::string settled = out.str();
  // Nothing is held any more: lines are gathered until the next wait again.
  transcript::echo("RETR 2\r\n");
  std::string gathered = out.str();
  transcript::flush();
  std::string flushed = out.str();
  std::cout.rdbuf(old);
  EXPECT_EQ("", whileHeld);
  EXPECT_EQ("LIST 2\r\n", settled);
  EXPECT_EQ("LIST 2\r\n", gathered);
  EXPECT_EQ("LIST 2\r\nRETR 2\r\n", flushed);
}

}  // namespace
