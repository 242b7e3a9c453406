#ifndef STARTALL_STARTALL_H_
#define STARTALL_STARTALL_H_

// The start request of the administration server: starts the servers the
// server library lists for the request, hands the passwords of their
// security tokens to those that need them, and reports the outcome.

// The token password variables: "a" to "p", one per token that needs a
// login, in the order NSS lists the tokens.
inline constexpr int kMaxTokenPasswords = 16;

// Answers one request and returns the exit status (0 in every mode that
// completes); a missing or wrong token password ends the program through
// report_error. Without REQUEST_METHOD the request is taken as a GET.
int runStartall();

#endif  // STARTALL_STARTALL_H_
