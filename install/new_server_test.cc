#include "install/new_server.h"

#include <string>

#include <gtest/gtest.h>

#include "serverlib/serverlib.h"

TEST(NewServer, ValuesThatWouldBreakAConfigurationLineOrMarkupAreRefused) {
  const std::string control = "Line breaks and other control characters are not accepted.";
  const std::string markup = "The characters < > & and \" are not accepted.";
  const struct {
    std::string value;
    std::string reason;
  } rows[] = {
      {"www.example.com", ""},
      {"/srv/my docs/it's", ""},
      {"", ""},
      {"caf\xC3\xA9", ""},
      {"a\nUser root", control},
      {"a\r", control},
      {"tab\there", control},
      {std::string("nul\0x", 5), control},
      {"del\x7F", control},
      {"a<b", markup},
      {"x\" port=\"1", markup},
      {"R&D", markup},
      {"a>b", markup},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(unacceptableValueReason(row.value), row.reason);
  }
}

TEST(NewServer, OnlyDecimalPortsFrom1To65535PassTheFrontEnd) {
  for (const char* good : {"1", "80", "8080", "65535", "00080"}) {
    SCOPED_TRACE(good);
    requirePortNumber(good, "Server Port");  // returns only when accepted
  }
  for (const char* bad : {"0", "65536", "-1", "80abc", "", " 80", "+80", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(requirePortNumber(bad, "Server Port"), testing::ExitedWithCode(kReportErrorStatus),
                "Server Port: The port must be a number from 1 to 65535.");
  }
}
