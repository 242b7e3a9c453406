#ifndef BASE_STATUS_H_
#define BASE_STATUS_H_

// The result of an operation of the layers above the builder (the tree
// layer, the server-root layer, larkinctl, the console): a kind a caller may
// branch on and a message for people. `code` is an errno value, 0 on
// success; the message names the path and says why. Callers never compare
// messages.

#include <string>
#include <utility>

struct Status {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  static Status failure(int code, std::string message) { return {code, std::move(message)}; }
};

#endif  // BASE_STATUS_H_
