#ifndef PRODUCT_DAEMON_HTTP_EXCHANGE_H_
#define PRODUCT_DAEMON_HTTP_EXCHANGE_H_

// The stand-in daemon's HTTP/1.0: a request head in, the complete response
// out, files served from the document root. No sockets here; the server
// loop (standin_server.h) moves the bytes.

#include <string>
#include <string_view>

// Where a request target leads inside the document root.
struct MappedPath {
  int status = 0;    // 200 when `file` is the regular file to send, else 400, 403 or 404
  std::string file;  // absolute path with every link resolved; set only for 200
};

// Maps a request target ("/a/b.html?q") onto the document root `docRoot`
// (an absolute path without links, as realpath gives it). Percent escapes
// are decoded (a bad escape or an encoded NUL is 400); a ".." segment,
// before or after decoding, is 403; a path that resolves outside the
// document root, through a link or otherwise, is 403; a directory serves its
// index.html; anything missing is 404; what is not a regular file is 403.
MappedPath mapRequestPath(const std::string& docRoot, std::string_view target);

// The Content-Type for a file name, by its extension ignoring letter case:
// html/htm, txt, css, js, png, gif, jpg/jpeg; else application/octet-stream.
std::string contentTypeFor(std::string_view fileName);

// The complete HTTP/1.0 response to a request head (the request line and
// header lines, the empty line optional). GET and HEAD are served from
// `docRoot`; another method is 405, a malformed request line 400. Every
// response carries Content-Length, Content-Type and Connection: close.
std::string respondTo(std::string_view requestHead, const std::string& docRoot);

// A complete error response for `status`: a small HTML page (left out when
// `withBody` is false) after the usual headers and `extraHeaders`.
std::string errorResponse(int status, bool withBody, const std::string& extraHeaders = "");

#endif  // PRODUCT_DAEMON_HTTP_EXCHANGE_H_
