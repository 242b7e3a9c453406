/*
 * Decides whether a CGI request may go ahead by comparing what the browser reports about its
 * source with the server's own address. requestOriginFromEnvironment gathers the three environment
 * values into a RequestOrigin. crossOriginRefusal first judges Sec-Fetch-Site, then hands any
 * Origin to originRefusal, which parses both Origin and SERVER_URL with parseEndpoint and compares
 * scheme, host and port. refuse_cross_origin_request chains the two and turns a non-empty reason
 * into an error report.
 */
#include "serverlib/request_origin.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "serverlib/serverlib.h"

namespace {

// The part of a URL that makes its origin.
struct Endpoint {
  // Scheme and host are stored after lowerCase, so two Endpoints can be compared field by field;
  // port is filled in even when the URL names none.
  std::string scheme;
  std::string host;
  int port = 0;
};

// Nullopt only when the variable is unset; a variable set to the empty string gives an empty
// string, which later counts as a header that is present.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// At most five digits, so that no run of leading zeros passes.
std::optional<int> portNumber(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  return parsePort(text);
}

std::optional<int> defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Parses "scheme://host[:port]" followed, when `pathAllowed`, by a path,
// query or fragment. Nullopt for anything else, user information included:
// what cannot be parsed cannot be shown to match.
std::optional<Endpoint> parseEndpoint(std::string_view url, bool pathAllowed) {
  const std::size_t separator = url.find("://");
  // A separator at position 0 means "://host" with no scheme, which is refused.
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  Endpoint endpoint;
  endpoint.scheme = lowerCase(url.substr(0, separator));
  for (char c : endpoint.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view authority = url.substr(separator + 3);
  if (std::size_t end = authority.find_first_of("/?#"); end != std::string_view::npos) {
    if (!pathAllowed) return std::nullopt;
    authority = authority.substr(0, end);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  // An IPv6 address is bracketed and holds colons of its own.
  std::size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    // hostEnd moves past ']' so the brackets stay part of the host and "[::1]" is compared as
    // written on both sides.
    ++hostEnd;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string_view::npos) hostEnd = authority.size();
  }
  endpoint.host = lowerCase(authority.substr(0, hostEnd));
  if (endpoint.host.empty()) return std::nullopt;

  std::string_view rest = authority.substr(hostEnd);
  // Text after the host that does not start with ':' leaves port empty, as with "[::1]x", so the
  // URL is refused.
  std::optional<int> port;
  if (rest.empty()) {
    port = defaultPort(endpoint.scheme);
  } else if (rest.front() == ':') {
    port = portNumber(rest.substr(1));
  }
  if (!port) return std::nullopt;
  endpoint.port = *port;
  return endpoint;
}

std::string originRefusal(std::string_view origin, const std::optional<std::string>& serverUrl) {
  // The literal "null" is checked before parsing so that its refusal can say why.
  if (origin == "null") return "the browser gives it no origin (\"null\")";
  const std::optional<Endpoint> from = parseEndpoint(origin, false);
  if (!from) return "its origin \"" + std::string(origin) + "\" is not an address";
  // SERVER_URL is consulted only once an Origin is present; a request without Origin never reaches
  // here, so it passes even when SERVER_URL is unset or unusable.
  if (!serverUrl) return "its origin cannot be verified: SERVER_URL is not set";
  const std::optional<Endpoint> self = parseEndpoint(*serverUrl, true);
  if (!self) {
    return "its origin cannot be verified: SERVER_URL \"" + *serverUrl + "\" is not an address";
  }
  if (from->scheme != self->scheme || from->host != self->host || from->port != self->port) {
    return "its origin " + std::string(origin) + " is not this server, " + *serverUrl;
  }
  return "";
}

}  // namespace

RequestOrigin requestOriginFromEnvironment() {
  return {environmentValue("HTTP_SEC_FETCH_SITE"), environmentValue("HTTP_ORIGIN"),
          environmentValue("SERVER_URL")};
}

std::string crossOriginRefusal(const RequestOrigin& request) {
  // The value is compared without regard to case; an empty value matches neither allowed word and
  // is refused. An allowed value still leaves any Origin to be checked.
  if (request.secFetchSite) {
    const std::string site = lowerCase(*request.secFetchSite);
    if (site != "same-origin" && site != "none") {
      return "the browser marks it as \"" + *request.secFetchSite + "\"";
    }
  }
  if (request.origin) return originRefusal(*request.origin, request.serverUrl);
  return "";
}

void refuse_cross_origin_request() {
  // The environment is read afresh on each call.
  const std::string refusal = crossOriginRefusal(requestOriginFromEnvironment());
  if (refusal.empty()) return;
  report_error(kSystemError, "Request refused",
               "This request is taken as coming from another site and was refused: " + refusal +
                   ". Nothing was changed. Open this page on the administration server itself "
                   "and send it from there.");
}
