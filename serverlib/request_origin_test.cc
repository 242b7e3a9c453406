/*
 * Tests crossOriginRefusal against a table of Sec-Fetch-Site, Origin and SERVER_URL combinations,
 * checks the wording of its reasons, and checks that requestOriginFromEnvironment and
 * refuse_cross_origin_request read the process environment. The table test compares only whether
 * each answer is empty; wording is checked separately. The last test runs in child processes: a
 * refused request must exit with kReportErrorStatus and a matching report, while an accepted one
 * must return so that the child's own exit code 7 is seen.
 */
#include "serverlib/request_origin.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serverlib/serverlib.h"
#include "tests/testutil.h"

using testing::HasSubstr;

namespace {

// Names the absent case of each optional column, so rows read as unset rather than as an empty
// string, which counts as a value that is present.
constexpr std::nullopt_t kUnset = std::nullopt;

TEST(RequestOrigin, AcceptsOnlyRequestsFromTheServerItself) {
  struct Row {
    std::optional<std::string> secFetchSite;
    std::optional<std::string> origin;
    std::optional<std::string> serverUrl;
    // Whether crossOriginRefusal must return an empty string for the row.
    bool accepted;
  };
  const std::string self = "http://127.0.0.1:8081";
  const Row rows[] = {
      // Tools and scripts send neither header.
      {kUnset, kUnset, self, true},
      {kUnset, kUnset, kUnset, true},
      // What a browser sends for the server's own pages, or for an address
      // the user typed.
      {"same-origin", kUnset, self, true},
      {"none", kUnset, self, true},
      {"same-origin", self, self, true},
      {"Same-Origin", kUnset, self, true},
      {kUnset, "HTTP://127.0.0.1:8081", self, true},
      {kUnset, self, self + "/", true},
      {kUnset, self, self + "/https-admserv/bin/install", true},
      {kUnset, "http://127.0.0.1", "http://127.0.0.1:80", true},
      {kUnset, "http://127.0.0.1:80", "http://127.0.0.1", true},
      {kUnset, "https://admin.example.com", "HTTPS://Admin.Example.COM:443/", true},
      {kUnset, "http://[::1]:8081", "http://[::1]:8081", true},
      // Another site, or another port of this host.
      {"cross-site", kUnset, self, false},
      {"same-site", kUnset, self, false},
      {"same-site", self, self, false},
      {"", kUnset, self, false},
      {"same-origin", "http://127.0.0.1:9000", self, false},
      {kUnset, "http://127.0.0.1:9000", self, false},
      {kUnset, "http://localhost:8081", self, false},
      {kUnset, "https://127.0.0.1:8081", self, false},
      {kUnset, "http://127.0.0.1", self, false},
      {kUnset, "http://127.0.0.1:8081", "http://127.0.0.1", false},
      {kUnset, "http://[::1]:8081", self, false},
      // Origins that cannot be matched.
      {kUnset, "null", self, false},
      {"same-origin", "null", self, false},
      {kUnset, "", self, false},
      {kUnset, "127.0.0.1:8081", self, false},
      {kUnset, self + "/", self, false},
      {kUnset, "http://user@127.0.0.1:8081", self, false},
      {kUnset, "http://127.0.0.1:", self, false},
      {kUnset, "http://127.0.0.1:0", "http://127.0.0.1:0", false},
      {kUnset, "http://127.0.0.1:65536", self, false},
      {kUnset, "http://:8081", self, false},
      {kUnset, "http://[::1:8081", self, false},
      {kUnset, "ftp://127.0.0.1", "ftp://127.0.0.1", false},
      // Without a usable address of its own the server cannot verify any
      // Origin.
      {kUnset, self, kUnset, false},
      {"same-origin", self, kUnset, false},
      {kUnset, self, "", false},
      {kUnset, self, "127.0.0.1:8081", false},
      {"same-origin", kUnset, "", true},
  };
  for (const Row& row : rows) {
    const std::string refusal = crossOriginRefusal({row.secFetchSite, row.origin, row.serverUrl});
    // The message prints every column, with "(unset)" for nullopt, and the refusal text, so a
    // failing row can be found in the table.
    EXPECT_EQ(refusal.empty(), row.accepted)
        << "Sec-Fetch-Site " << row.secFetchSite.value_or("(unset)") << ", Origin "
        << row.origin.value_or("(unset)") << ", SERVER_URL " << row.serverUrl.value_or("(unset)")
        << ": " << refusal;
  }
}

TEST(RequestOrigin, RefusalSaysWhy) {
  const std::string self = "http://127.0.0.1:8081";
  EXPECT_EQ(crossOriginRefusal({"cross-site", kUnset, self}),
            "the browser marks it as \"cross-site\"");
  // The hosts differ, so the reason quotes both the Origin and SERVER_URL exactly as given.
  EXPECT_EQ(crossOriginRefusal({kUnset, "http://evil.test", self}),
            "its origin http://evil.test is not this server, http://127.0.0.1:8081");
  EXPECT_EQ(crossOriginRefusal({kUnset, self, kUnset}),
            "its origin cannot be verified: SERVER_URL is not set");
}

TEST(RequestOrigin, ReadsTheRequestFromTheEnvironment) {
  ScopedEnv site("HTTP_SEC_FETCH_SITE", "same-site");
  // With nullopt the variable is unset, and requestOriginFromEnvironment must give nullopt for it
  // rather than an empty string.
  ScopedEnv origin("HTTP_ORIGIN", std::nullopt);
  ScopedEnv serverUrl("SERVER_URL", "http://127.0.0.1:1");
  const RequestOrigin request = requestOriginFromEnvironment();
  EXPECT_EQ(request.secFetchSite, "same-site");
  EXPECT_EQ(request.origin, std::nullopt);
  EXPECT_EQ(request.serverUrl, "http://127.0.0.1:1");
}

TEST(RequestOriginDeathTest, RefusedRequestEndsWithAReportAndAcceptedOneGoesOn) {
  // REQUEST_METHOD is unset for these calls; the expected text only has to appear within what the
  // child writes to standard error.
  ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
  ScopedEnv serverUrl("SERVER_URL", "http://127.0.0.1:8081");
  ScopedEnv origin("HTTP_ORIGIN", std::nullopt);
  {
    ScopedEnv site("HTTP_SEC_FETCH_SITE", "cross-site");
    // EXPECT_EXIT runs the call in a child process, so the exit through report_error ends only the
    // child.
    EXPECT_EXIT(refuse_cross_origin_request(), testing::ExitedWithCode(kReportErrorStatus),
                HasSubstr("Request refused: This request is taken as coming from another site "
                          "and was refused: the browser marks it as \"cross-site\". Nothing was "
                          "changed."));
  }
  // A same-origin mark with no Origin is accepted, so refuse_cross_origin_request must return and
  // the child must reach std::exit(7).
  ScopedEnv site("HTTP_SEC_FETCH_SITE", "same-origin");
  EXPECT_EXIT(
      {
        refuse_cross_origin_request();
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
