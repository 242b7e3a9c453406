/*
 * Tests AclFiles against a temporary server root whose httpacl directory holds one file of
 * https-www and one of another instance. Reading must pick up only the instance's own names.
 * Writing from data-field requests must apply only those names, refuse any other with EPERM and a
 * message naming the path, and leave httpacl untouched when it refuses. Each write case first
 * resets httpacl to its starting contents and checks that it did, so no case depends on the one
 * before.
 */
#include "serverroot/history_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tree/as_account.h"

namespace {

// A server root whose httpacl holds one file of https-www and, as a decoy,
// one of another instance.
class AclFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(aclDir().c_str(), 0755), 0);
    writeFile(aclDir() + "/generated.https-www.acl", "mine\n");
    writeFile(aclDir() + "/genwork.https-other.acl", "theirs\n");
  }

  std::string aclDir() const { return root_ / "httpacl"; }

  // httpacl's files as "name=text" lines, by name.
  std::string aclContents() const {
    // A std::map sorts the names, so the result does not depend on the order directory_iterator
    // happens to give and can be compared as one string.
    std::map<std::string, std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(aclDir()))
      texts[entry.path().filename().string()] = readFile(entry.path().string());
    std::string shown;
    for (const auto& [name, text] : texts) shown += name + "=" + text;
    return shown;
  }

  TempDir root_;
};

TEST_F(AclFilesTest, ReadsOnlyTheInstancesOwnFiles) {
  AclFiles acl("https-www");
  ASSERT_TRUE(acl.read(root_.path()).ok());
  ASSERT_NE(acl.text("generated.https-www.acl"), nullptr);
  EXPECT_EQ(*acl.text("generated.https-www.acl"), "mine\n");
  EXPECT_EQ(acl.text("genwork.https-www.acl"), nullptr);
  EXPECT_EQ(acl.text("genwork.https-other.acl"), nullptr);
  EXPECT_FALSE(acl.isAcl("genwork.https-other.acl"));
}

// What the account's child asks for is data it could have forged: root
// writes only the two names of this instance.
TEST_F(AclFilesTest, WritesOnlyTheInstancesOwnNames) {
  const std::string unchanged = "generated.https-www.acl=mine\ngenwork.https-other.acl=theirs\n";
  struct Case {
    std::string name;
    std::string error;  // after the root
    std::string contents;
  } cases[] = {
      {"genwork.https-www.acl", "",
       "generated.https-www.acl=mine\ngenwork.https-other.acl=theirs\ngenwork.https-www.acl=new\n"},
      {"generated.https-www.acl", "", "generated.https-www.acl=new\ngenwork.https-other.acl=theirs\n"},
      {"genwork.https-other.acl", "/httpacl/genwork.https-other.acl: not a file of this instance", unchanged},
      {"../generated.https-www.acl", "/httpacl/../generated.https-www.acl: not a file of this instance",
       unchanged},
  };
  const std::string original = aclContents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(aclDir() + "/generated.https-www.acl", "mine\n");
    std::filesystem::remove(aclDir() + "/genwork.https-www.acl");
    ASSERT_EQ(aclContents(), original);
    std::string requests;
    // A request is a name followed by its text, each as one data field, in the form
    // Store::aclRequests() hands over.
    appendDataField(&requests, c.name);
    appendDataField(&requests, "new\n");
    AclFiles acl("https-www");
    ASSERT_TRUE(acl.read(root_.path()).ok());
    Status written = acl.write(root_.path(), requests);
    EXPECT_EQ(written.message, c.error.empty() ? "" : "refused to write " + root_.path() + c.error);
    EXPECT_EQ(written.code, c.error.empty() ? 0 : EPERM);
    EXPECT_EQ(aclContents(), c.contents);
    // The "../" name must not have produced a file in the server root itself.
    EXPECT_FALSE(fileExists(root_ / "generated.https-www.acl"));
  }
}

}  // namespace
