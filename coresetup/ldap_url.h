#ifndef CORESETUP_LDAP_URL_H_
#define CORESETUP_LDAP_URL_H_

#include <string>

// What the user-directory settings keep of an LDAP URL.
struct LdapUrlParts {
  std::string host;  // empty when the URL names none
  int port = 0;      // the scheme's default when the URL names none
  std::string baseDn;
};

// parseLdapUrl's answer for a text that is not an LDAP URL.
inline constexpr const char* kNotAnLdapUrl = "not a valid LDAP URL";

// Parses the URL with the OpenLDAP client library (ldap_url_parse). The
// library is loaded by the first call, so that a server root without a user
// directory never loads it. Returns "" and fills `parts`; kNotAnLdapUrl when
// the text does not parse or names a port outside 1 to 65535 (and then sets
// `*notAnUrl`, when given, which callers test rather than the wording);
// otherwise why the client library cannot be used.
[[nodiscard]] std::string parseLdapUrl(const char* url, LdapUrlParts& parts,
                                       bool* notAnUrl = nullptr);

#endif  // CORESETUP_LDAP_URL_H_
