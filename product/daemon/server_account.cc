/*
 * Looks accounts up in the password database, decides which account an instance's server runs as,
 * and switches the process between root and that account. chooseServerAccount takes its lookups as
 * functions, so it runs as well on the system database as on a fixed table. EffectiveIds is a
 * bracket for a stretch of work as the account, after which root is back; becomeAccount is the
 * final switch and leaves no way back. Group changes need root, so both switch groups before the
 * user id and, when a step fails, undo it.
 */
#include "product/daemon/server_account.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "base/error_text.h"

namespace {

std::optional<ServerAccount> fromEntry(const passwd* entry) {
  if (entry == nullptr) return std::nullopt;
  return ServerAccount{entry->pw_name, entry->pw_uid, entry->pw_gid};
}

std::string systemError(const std::string& what) { return what + ": " + systemErrorText(errno); }

}  // namespace

std::optional<ServerAccount> systemAccountByName(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  // An entry that needs more than these 16 KiB makes getpwnam_r fail with ERANGE and reads as no
  // account; a name with no entry returns 0 with `found` null, which fromEntry turns into nullopt.
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return fromEntry(found);
}

std::optional<ServerAccount> systemAccountByUid(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return fromEntry(found);
}

std::string chooseServerAccount(uid_t configOwner, const std::string& userName, const AccountByName& byName,
                                const AccountByUid& byUid, ServerAccount* account) {
  if (userName.empty()) {
    std::optional<ServerAccount> owner = byUid(configOwner);
    // For example, a config directory owned by uid 77 with no account and no User is refused here.
    if (!owner) return "no account has uid " + std::to_string(configOwner) + ", the owner of the config directory";
    *account = *owner;
    return "";
  }
  std::optional<ServerAccount> named = byName(userName);
  if (!named) return "tessel.conf names User [" + userName + "], which is no account";
  // Owner 0 skips the check; owner 80 naming other (uid 90) is refused, and so is owner 80 naming
  // root.
  if (configOwner != 0 && named->uid != configOwner) {
    return "tessel.conf names User [" + userName + "] (uid " + std::to_string(named->uid) +
           "), but the config directory belongs to uid " + std::to_string(configOwner);
  }
  *account = *named;
  return "";
}

EffectiveIds::EffectiveIds(uid_t uid, gid_t gid) {
  // A count of 0 asks only how many groups there are; the second call fills the vector and fails
  // if the list grew in between.
  int count = getgroups(0, nullptr);
  if (count >= 0) {
    groups_.resize(static_cast<size_t>(count));
    count = getgroups(count, groups_.data());
  }
  if (count < 0) {
    error_ = systemError("cannot read the supplementary groups");
    return;
  }
  // Trimmed to the count the second call stored.
  groups_.resize(static_cast<size_t>(count));
  // Root's own groups would otherwise still open files to the process.
  if (setgroups(1, &gid) != 0) {
    error_ = systemError("cannot set the supplementary groups");
  } else if (setegid(gid) != 0) {
    error_ = systemError("cannot take the effective group id " + std::to_string(gid));
  } else if (seteuid(uid) != 0) {
    error_ = systemError("cannot take the effective user id " + std::to_string(uid));
  } else {
    isActive_ = true;
    return;
  }
  (void)!setegid(0);
  (void)!setgroups(groups_.size(), groups_.data());
}

EffectiveIds::~EffectiveIds() {
  if (!isActive_) return;
  // Back to root, which the real and saved user ids still are; a failure
  // here leaves the process less privileged, never more.
  (void)!seteuid(0);
  (void)!setegid(0);
  (void)!setgroups(groups_.size(), groups_.data());
}

std::string becomeAccount(const ServerAccount& account) {
  const std::string who = "cannot become " + account.name + " (uid " + std::to_string(account.uid) + ")";
  if (initgroups(account.name.c_str(), account.gid) != 0) return systemError(who + ": initgroups");
  if (setgid(account.gid) != 0) return systemError(who + ": setgid");
  if (setuid(account.uid) != 0) return systemError(who + ": setuid");
  // A non-root account whose setuid left any id at 0 could call setuid(0) or seteuid(0)
  // successfully; either success counts as a failed switch.
  if (account.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return who + ": root could be regained";
  return "";
}
