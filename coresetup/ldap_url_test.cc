#include "coresetup/ldap_url.h"

#include <gtest/gtest.h>

TEST(LdapUrl, KeepsHostPortAndBaseDn) {
  struct Row {
    const char* url;
    const char* host;
    int port;
    const char* baseDn;
  } rows[] = {
      {"ldap://dir.example.com:3890/o=example", "dir.example.com", 3890, "o=example"},
      {"ldap://dir.example.com/dc=example,dc=com", "dir.example.com", 389, "dc=example,dc=com"},
      {"ldap:///o=x", "", 389, "o=x"},
      {"ldaps://secure.example.com/", "secure.example.com", 636, ""},
  };
  for (const Row& row : rows) {
    LdapUrlParts parts;
    ASSERT_EQ(parseLdapUrl(row.url, parts), "") << row.url;
    EXPECT_EQ(parts.host, row.host) << row.url;
    EXPECT_EQ(parts.port, row.port) << row.url;
    EXPECT_EQ(parts.baseDn, row.baseDn) << row.url;
  }
}

TEST(LdapUrl, RefusesWhatIsNotAnLdapUrl) {
  for (const char* url : {"http://dir.example.com/", "dir.example.com:389", "", "ldap://h:port/",
                          "ldap://h:70000/", "ldap://h:-5/", "ldap://h:99999999999/"}) {
    LdapUrlParts parts;
    EXPECT_EQ(parseLdapUrl(url, parts), kNotAnLdapUrl) << url;
    bool notAnUrl = false;
    EXPECT_EQ(parseLdapUrl(url, parts, &notAnUrl), kNotAnLdapUrl) << url;
    EXPECT_TRUE(notAnUrl) << url;
  }
  LdapUrlParts parts;
  // Starts true, so the check proves that a successful parse clears it.
  bool notAnUrl = true;
  EXPECT_EQ(parseLdapUrl("ldap://dir.example.com/o=x", parts, &notAnUrl), "");
  EXPECT_FALSE(notAnUrl);
}
