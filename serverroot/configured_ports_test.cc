/*
 * Tests instancesConfiguredOnPort, which scans a server root and returns, in name order, the ids
 * of instance directories whose config/server.xml declares a listener on a given port. Each case
 * builds instance directories in a temporary root. Only ids starting with "https-" count, the
 * administration instance included. An unparsable server.xml or one reached through a symbolic
 * link is skipped, and a root that cannot be listed gives an empty list.
 */
#include "serverroot/instance_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

class ConfiguredPorts : public ::testing::Test {
 protected:
  // ROOT/ID/config/server.xml holding `xml`.
  void makeInstance(const std::string& id, const std::string& xml) {
    // mkdir errors are ignored, so calling this again for an existing id only rewrites the file.
    for (const std::string sub : {"", "/config"}) ::mkdir((root_ / id + sub).c_str(), 0755);
    writeFile(root_ / id + "/config/server.xml", xml);
  }
  static std::string serverXml(const std::string& port) {
    return "<SERVER>\n  <LS id=\"ls1\" port=\"" + port + "\" servername=\"h\"/>\n"
           "  <VS id=\"v\"><PROPERTY name=\"docroot\" value=\"/srv\"/></VS>\n</SERVER>\n";
  }

  TempDir root_;
};

TEST_F(ConfiguredPorts, NamesEveryInstanceOnThePortTheAdministrationServerIncluded) {
  makeInstance("https-admserv", serverXml("8888"));
  makeInstance("https-b", serverXml("8080"));
  makeInstance("https-a", serverXml("8080"));
  makeInstance("https-c", serverXml("8081"));
  makeInstance("https-broken", "<SERVER><LS port=\"8080\"");
  makeInstance("other", serverXml("8080"));
  // A server.xml that is a link is not followed, so it is not counted.
  makeInstance("https-linked", serverXml("1"));
  ::unlink((root_ / "https-linked/config/server.xml").c_str());
  ASSERT_EQ(::symlink((root_ / "https-a/config/server.xml").c_str(),
                      (root_ / "https-linked/config/server.xml").c_str()),
            0);
  const struct {
    int port;
    std::vector<std::string> ids;
  } rows[] = {
      {8080, {"https-a", "https-b"}},
      {8081, {"https-c"}},
      {8888, {"https-admserv"}},
      {9999, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    EXPECT_EQ(instancesConfiguredOnPort(root_.path(), row.port), row.ids);
  }
}

TEST_F(ConfiguredPorts, ARootThatCannotBeListedGivesNone) {
  EXPECT_EQ(instancesConfiguredOnPort(root_ / "missing", 8080), std::vector<std::string>{});
}

}  // namespace
