#ifndef SERVERROOT_LAYOUT_H_
#define SERVERROOT_LAYOUT_H_

// Where things are in a server root: every fixed name and relative path that
// more than one program uses to find an instance or its files. Paths of an
// instance are relative to the instance directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Instance directories are "https-ID"; the administration server is one of
// them but never in a list of the servers to act on.
inline constexpr std::string_view kInstancePrefix = "https-";
inline constexpr std::string_view kAdminServerId = "https-admserv";

inline constexpr std::string_view kServerXmlPath = "config/server.xml";
inline constexpr std::string_view kTesselConfPath = "config/tessel.conf";
inline constexpr std::string_view kObjConfPath = "config/obj.conf";
inline constexpr std::string_view kMimeTypesPath = "config/mime.types";
inline constexpr std::string_view kDefaultPidPath = "logs/pid";
inline constexpr std::string_view kErrorLogPath = "logs/errors";
// The control scripts in an instance directory, root's as root runs them
// (the administration server has no reconfig).
inline constexpr std::string_view kControlScripts[] = {"start", "stop", "restart", "rotate", "reconfig"};

// Directories of the server root itself: the product's programs and the
// setup state (install log, package registry, removal archives).
inline constexpr std::string_view kProductBinDir = "bin/https";
inline constexpr std::string_view kSetupDir = "setup";

// "www" and "https-www" both name the instance "https-www".
std::string instanceId(std::string_view name);

// True for an instance directory name: "https-" and more, without '/' and
// not "." or ".."; a name from outside is used in a path only when it is one.
bool isInstanceName(std::string_view id);

// The files the builder makes in every instance, in the order a missing one
// is named: for the administration server (`id` kAdminServerId) all but the
// reconfig script, which it does not get. An instance is whole when each is
// a regular file and those for which mustBeNonEmpty() holds are not empty (a
// creation cut short by an older version left them so).
const std::vector<std::string>& instanceFiles(std::string_view id = "");
bool mustBeNonEmpty(std::string_view file);

// What `root` lacks to be a server root, one of "no bin/https directory",
// "no setup directory" or both joined by " and "; empty when both are
// directories (links followed). A directory that cannot be looked at counts
// as missing. Requires `root` to name an existing directory.
std::string serverRootProblem(const std::string& root);

// The server root a CGI program was started for: TARNIC_ROOT without the
// trailing slashes (so instance paths match those the control scripts were
// made with); nullopt when it is unset or empty. The one place the root is
// taken from the environment; everything below gets it passed.
std::optional<std::string> serverRootFromEnvironment();

#endif  // SERVERROOT_LAYOUT_H_
