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

// What a failure of `kind` settled at a place carries.
ExitStatus failureOf(Error::Kind kind) {
  ExitStatus failure;
  failure.fail(kind);
  return failure;
}

TEST(TranscriptTest, LinesAfterAHeldPlaceWaitForIt) {
  CaptureStdout capture;
  transcript::flush();
  transcript::echo("RETR 1\r\n+OK\r\n");
  transcript::Place first = transcript::hold();
  transcript::echo("LIST 2\r\n+OK 2 10\r\nRETR 2\r\n+OK\r\n");
  transcript::Place second = transcript::hold();
  transcript::echo("LIST 3\r\n");
  transcript::fail(Error::Kind::kConnection);
  // The second filing is done first: nothing of it may pass the first.
  transcript::settle(second, "Error: two.\n", failureOf(Error::Kind::kRecord));
  transcript::flush();
  EXPECT_EQ("RETR 1\r\n+OK\r\n", capture.text());
  transcript::settle(first, "Error: one.\n", failureOf(Error::Kind::kMailFolder));
  transcript::flush();
  EXPECT_EQ("RETR 1\r\n+OK\r\nError: one.\nLIST 2\r\n+OK 2 10\r\nRETR 2\r\n+OK\r\nError: two.\n"
            "LIST 3\r\n",
            capture.text());
  // Not the failures noted or settled earlier in time: the first in the transcript's order.
  EXPECT_EQ(STATUS_MAIL_FOLDER, transcript::finish());
}

// A session that ends with a place its filing never settled (its threads stopped first): the
// lines and failures after the place still go out and count at the end of the run, when the
// session that noted them is gone; a settle that comes after the end is ignored.
TEST(TranscriptTest, APlaceLeftUnsettledWhenTheSessionEndsStillCounts) {
  CaptureStdout capture;
  transcript::echo("RETR 1\r\n+OK\r\n");
  transcript::Place place = transcript::hold();
  transcript::error(Error(Error::Kind::kConnection, "no reply to LIST 2"));
  transcript::fail(Error::Kind::kRefused);
  EXPECT_EQ("RETR 1\r\n+OK\r\n", capture.text());
  EXPECT_EQ(STATUS_TEMPORARY, transcript::finish());
  EXPECT_EQ("RETR 1\r\n+OK\r\nError: no reply to LIST 2.\n", capture.text());
  transcript::settle(place, "Error: too late.\n", failureOf(Error::Kind::kMailFolder));
  transcript::echo("\n");
  EXPECT_EQ(STATUS_DONE, transcript::finish()) << "a run after it starts with a clean status";
  EXPECT_EQ("RETR 1\r\n+OK\r\nError: no reply to LIST 2.\n\n", capture.text());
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
