#ifndef LARKINCTL_REMOVE_H_
#define LARKINCTL_REMOVE_H_

// Taking a stopped instance out of a server root, keeping its
// configuration in an archive (larkinctl/removal_archive.h), as `larkinctl
// remove` and the console's Remove do it. The instance goes all at once: one
// rename takes it out of every listing, under the server root's lock, and
// what a killed run leaves is finished by the next removal or creation of
// the same identifier (builder/instance_staging.h).
//
// Error convention: a Status (base/status.h): ENOENT when there is no such
// instance, EPERM for the administration server, EBUSY when the instance
// runs, what confirm() returned when it refused, else the code of the step
// that failed, with a message that says whether anything was removed.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "builder/env.h"

struct RemovalOutcome {
  // What killed runs had left of the instance and this run finished first,
  // one line each.
  std::vector<std::string> notes;
  bool isRemoved = false;  // false as well when leftovers were all there was
  std::string archive;     // where the configuration is kept, when it is
};

struct RemovalRequest {
  bool isArchived = true;
  // Where the archiving account's report goes.
  std::FILE* accountErr = stderr;
  // Asked once leftovers are finished and the instance is found stopped,
  // with what the removal takes (absolute paths); a failure ends the removal
  // with nothing removed. None: no question.
  std::function<Status(const RemovalOutcome& sofar, const std::vector<std::string>& paths)> confirm;
};

// The paths that removing `id` takes, the instance's directory first, then
// its ACL files, those that exist.
std::vector<std::string> removedPaths(const std::string& root, const std::string& id);

// Removes the instance `id` ("www" or "https-www") of the server root
// `root`.
[[nodiscard]] Status removeInstance(const std::string& root, Env& env, const std::string& id,
                                    const RemovalRequest& request, RemovalOutcome* outcome);

#endif  // LARKINCTL_REMOVE_H_
