/*
 * Checks that requirePortNumber returns for decimal ports from 1 to 65535, leading zeros included,
 * and ends the process with kReportErrorStatus and the titled message otherwise.
 */
#include "install/new_server.h"

#include <string>

#include <gtest/gtest.h>

#include "serverlib/serverlib.h"

TEST(NewServer, OnlyDecimalPortsFrom1To65535PassTheFrontEnd) {
  for (const char* good : {"1", "80", "8080", "65535", "00080"}) {
    SCOPED_TRACE(good);
    requirePortNumber(good, "Server Port");  // returns only when accepted
  }
  // Each side of the range, a sign, a space, trailing text, empty input and twenty digits, more
  // than a 64-bit integer holds.
  for (const char* bad : {"0", "65536", "-1", "80abc", "", " 80", "+80", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(requirePortNumber(bad, "Server Port"), testing::ExitedWithCode(kReportErrorStatus),
                "Server Port: The port must be a number from 1 to 65535.");
  }
}
