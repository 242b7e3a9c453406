#ifndef SERVERLIB_REQUEST_ORIGIN_H_
#define SERVERLIB_REQUEST_ORIGIN_H_

// Where a CGI request comes from, as far as a browser tells: the programs
// that change the server root (install's form, startall) refuse what a page
// of another site made a browser send, before they read a form or act.
//
// A browser marks a request with "Sec-Fetch-Site" (same-origin, same-site,
// cross-site, or none for one the user typed or bookmarked) and, for a POST or
// a cross-origin fetch, with "Origin" ("http://host:port", or "null" for an
// opaque origin). A CGI host passes them as HTTP_SEC_FETCH_SITE and
// HTTP_ORIGIN; SERVER_URL is the address the host serves the programs at.
// Tools and scripts send neither header, so their requests pass.

#include <optional>
#include <string>

// The request headers and the host's own address; absent when the variable is
// not set.
struct RequestOrigin {
  std::optional<std::string> secFetchSite;  // HTTP_SEC_FETCH_SITE
  std::optional<std::string> origin;        // HTTP_ORIGIN
  std::optional<std::string> serverUrl;     // SERVER_URL
};

// The three variables of this process's environment.
RequestOrigin requestOriginFromEnvironment();

// Empty when `request` may go ahead; otherwise why it is refused, for people.
// Refused: a Sec-Fetch-Site other than "same-origin" or "none" (a page on
// another port of the same host is "same-site" and is refused too); an Origin
// whose scheme, host and port differ from those of SERVER_URL (scheme and host
// compared without regard to case, an absent port being 80 for http and 443
// for https); an Origin of "null" or one that is not scheme://host[:port]; any
// Origin when SERVER_URL is absent or unusable, for it cannot be verified.
[[nodiscard]] std::string crossOriginRefusal(const RequestOrigin& request);

// Ends the program through report_error() (kind 0, "Request refused") when
// crossOriginRefusal() refuses this process's request; returns otherwise.
// Call it before reading the form or changing anything.
void refuse_cross_origin_request();

#endif  // SERVERLIB_REQUEST_ORIGIN_H_
