#include "coresetup/ldap_url.h"

#include <ldap.h>

#include "builder/shared_library.h"

// LDAP_CLIENT_SONAME comes from the build: the soname of the libldap that
// the headers above belong to, so the structure layout matches.
std::string parseLdapUrl(const char* url, LdapUrlParts& parts, bool* notAnUrl) {
  if (notAnUrl != nullptr) *notAnUrl = false;
  static SharedLibrary client(LDAP_CLIENT_SONAME);
  decltype(&ldap_url_parse) parse = nullptr;
  decltype(&ldap_free_urldesc) release = nullptr;
  if (auto err = client.findFunction("ldap_url_parse", parse); !err.empty()) return err;
  if (auto err = client.findFunction("ldap_free_urldesc", release); !err.empty()) return err;

  LDAPURLDesc* desc = nullptr;
  auto refused = [notAnUrl] {
    if (notAnUrl != nullptr) *notAnUrl = true;
    return std::string(kNotAnLdapUrl);
  };
  if (parse(url, &desc) != LDAP_URL_SUCCESS || desc == nullptr) return refused();
  // The client library takes any number for the port (70000, -5, or what an
  // overflowing one wraps to); such a URL could never be reached.
  if (desc->lud_port < 1 || desc->lud_port > 65535) {
    release(desc);
    return refused();
  }
  parts.host = desc->lud_host != nullptr ? desc->lud_host : "";
  parts.port = desc->lud_port;
  parts.baseDn = desc->lud_dn != nullptr ? desc->lud_dn : "";
  release(desc);
  return "";
}
