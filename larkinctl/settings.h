#ifndef LARKINCTL_SETTINGS_H_
#define LARKINCTL_SETTINGS_H_

// Changing a made instance: its port, server name, document root and
// server account, as `larkinctl set` and the console's settings form do it.
// Every value is judged as install judges it before anything is written;
// only the bytes that hold a value change, in the form install writes
// (hand edits elsewhere survive); the configuration history gets a tag
// before and after; a running instance is restarted and its health
// checked, and a change it does not serve with is rolled back by itself.
//
// Error convention: a Status (base/status.h). EINVAL: a value is refused
// and nothing was changed; ENOENT: no such instance; EPERM: the
// administration server; EIO: the change was applied but the server did not
// serve with it and was rolled back (the outcome says whether the rollback
// worked); other codes: a step that failed, its message saying how far the
// change went.

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "builder/env.h"

// One KEY=VALUE of the command line or the form.
struct Setting {
  std::string key;  // port, server-name, docroot or user
  std::string value;
};

// "KEY=VALUE" as a Setting; EINVAL for no '=' or an unknown key.
[[nodiscard]] Status parseSetting(std::string_view text, Setting* setting);

// "port=8081 user=www", the settings as the tags' comments name them.
std::string settingsText(const std::vector<Setting>& settings);

enum class ApplyMode {
  kRestart,    // a running instance is restarted
  kReload,     // reconfig when the server can take the change without a restart
  kWriteOnly,  // the files only; a running server keeps its old configuration
};

struct SetRequest {
  std::vector<Setting> settings;
  bool isDryRun = false;
  ApplyMode apply = ApplyMode::kRestart;
  bool createsDocRoot = false;
  // The token password a server whose security is on needs to start.
  std::string tokenPassword;
  int healthSeconds = 10;
};

struct SetOutcome {
  // unchanged, would-change, written, applied, rolled-back or
  // rollback-failed.
  std::string result;
  bool isChanged = false;    // the files hold the new values now
  std::string diff;          // what changes, as a unified diff
  bool isRestarted = false;  // the server was restarted or reloaded with them
  long beforeTag = 0;        // 0: none made
  long afterTag = 0;
  std::vector<std::string> messages;  // what the steps said, in order
  std::string scriptOutput;           // what the control scripts said, as they said it
};

// Changes the settings of instance `id` ("www" or "https-www") of the
// server root `root`.
[[nodiscard]] Status changeSettings(const std::string& root, Env& env, const std::string& id,
                                    const SetRequest& request, SetOutcome* outcome);

#endif  // LARKINCTL_SETTINGS_H_
