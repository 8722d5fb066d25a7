/*
 * Checks that Pop3::checkOK() accepts a bare "+OK" without further text.
 */
#include <gtest/gtest.h>

#include "pop3.h"

TEST(Smoke, ChecksOk) { EXPECT_TRUE(Pop3::checkOK("+OK")); }
