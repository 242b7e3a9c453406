#ifndef LARKINCTL_CHECK_H_
#define LARKINCTL_CHECK_H_

// The configuration test of instances, as `larkinctl check` prints it and
// the console's overview shows it: each file an instance is made of, every
// directive of tessel.conf and obj.conf judged as the server judges it,
// server.xml well-formed and its port neither configured by another
// instance nor held by another process, the three server names in
// agreement, and the document root and logs/ tried as the server account.
// An instance's files are read as the accounts that own them.
//
// Error convention: a Status (base/status.h) for what keeps the test from
// running at all; what is wrong with an instance is not a failure but one
// of the report's problems.

#include <string>
#include <vector>

#include "base/status.h"
#include "builder/env.h"

struct CheckProblem {
  std::string id;    // the instance, "https-www"
  std::string file;  // relative to the instance, "config/obj.conf"
  std::string what;  // "line 3: unknown directive Foo"; may quote an account's bytes
};

struct CheckReport {
  std::vector<std::string> checked;  // the instances tested, in order
  std::vector<CheckProblem> problems;
  // What is said beside the problems, one line each: what the test could
  // not tell (a port held by a process this account may not see), and what
  // finishing an interrupted restore did.
  std::vector<std::string> notes;
  // What the accounts' children said while they worked, as they said it.
  std::string accountOutput;
};

// Tests the instances `ids` ("www" or "https-www"; every instance of the
// root when empty) of the server root `root`. A restore left unfinished is
// finished first, or the test would judge a mix of two configurations; one
// that cannot be finished is that instance's problem. Fails with ENOENT,
// testing nothing, when an id names no instance directory of the root.
[[nodiscard]] Status checkInstances(const std::string& root, Env& env, const std::vector<std::string>& ids,
                                    CheckReport* report);

#endif  // LARKINCTL_CHECK_H_
