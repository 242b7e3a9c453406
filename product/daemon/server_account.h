#ifndef PRODUCT_DAEMON_SERVER_ACCOUNT_H_
#define PRODUCT_DAEMON_SERVER_ACCOUNT_H_

// The account the stand-in daemon serves as when root starts it, and the
// switches between root and that account. Operations that can fail return
// an error text; empty means success.
//
// Root never acts on what a server account controls: the account that owns
// an instance's config directory may name in tessel.conf only itself as the
// server's User. Otherwise editing its own tessel.conf would let it have
// root start the daemon as root or as a third account.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ServerAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks an account up by name; nullopt when there is none.
using AccountByName = std::function<std::optional<ServerAccount>(const std::string&)>;
// Looks an account up by uid; nullopt when there is none.
using AccountByUid = std::function<std::optional<ServerAccount>(uid_t)>;

// The password database through getpwnam_r and getpwuid_r.
std::optional<ServerAccount> systemAccountByName(const std::string& name);
std::optional<ServerAccount> systemAccountByUid(uid_t uid);

// Decides the account for a config directory owned by `configOwner` whose
// tessel.conf names `userName` (empty when it names none). A root-owned
// config is root's own choice: `userName` is taken as given, root itself
// included. Any other owner may name only itself. Without a User the owner's
// account is used. Returns the account in `account`, or the reason for a
// refusal ("tessel.conf names User [x] (uid 5), but the config directory
// belongs to uid 7").
[[nodiscard]] std::string chooseServerAccount(uid_t configOwner, const std::string& userName,
                                              const AccountByName& byName, const AccountByUid& byUid,
                                              ServerAccount* account);

// Takes the effective user and group ids of an account for its lifetime, with
// that group as the only supplementary one, and restores root's on
// destruction. Requires a process of one thread whose real and saved ids are
// root's. isActive() tells whether the switch succeeded.
class EffectiveIds {
 public:
  EffectiveIds(uid_t uid, gid_t gid);
  ~EffectiveIds();
  EffectiveIds(const EffectiveIds&) = delete;
  EffectiveIds& operator=(const EffectiveIds&) = delete;
  bool isActive() const { return isActive_; }
  // The reason the switch failed; empty when it is active.
  const std::string& error() const { return error_; }

 private:
  bool isActive_ = false;
  std::string error_;
  std::vector<gid_t> groups_;
};

// Becomes the account for good: its groups (initgroups), group id, user id.
// Then makes sure root cannot be regained. Requires root.
[[nodiscard]] std::string becomeAccount(const ServerAccount& account);

#endif  // PRODUCT_DAEMON_SERVER_ACCOUNT_H_
