#ifndef BUILDER_PACKAGE_REGISTRY_H_
#define BUILDER_PACKAGE_REGISTRY_H_

// The package registry "<serverRoot>/setup/installed.pkg": which of the five
// packages are installed, in which version.
//
// Line 1, the version line, holds the installed versions in slot order, each
// followed by a colon ("6:0:0:1:0:\n"). The lines after it are descriptive;
// registering a package keeps them byte for byte.

#include <array>
#include <string>
#include <string_view>

#include "builder/env.h"
#include "builder/instance_params.h"

// The product release the descriptive lines name.
inline constexpr std::string_view kEditionName = "Web Server, Larkin Edition";
inline constexpr int kMajorVersion = 6;
inline constexpr int kMinorVersion = 1;
inline constexpr int kServicePackVersion = 4;

// "<serverRoot>/setup/installed.pkg".
std::string installedPackagesPath(const std::string& serverRoot);

// The version line for these versions, line feed included.
std::string formatVersionLine(const std::array<int, kPackageCount>& versions);

// Versions read from the first line of a registry text: decimal numbers each
// followed by a colon. Reading stops at the first number that is missing or
// not followed by a colon; every slot not read is 0.
std::array<int, kPackageCount> parseVersionLine(std::string_view text);

// The four descriptive lines that writeInstalledVersion() writes.
std::string descriptiveLines();

// Gives every field of `params` its starting value: both roots are `rootDir`
// without its leading blanks, the server name is `machineName` (cut by
// shortHostName() when it holds a shell-unsafe character), port "80", boot
// script "yes", DNS mode and security "off", installed versions from the
// registry (all 0 when it cannot be read), everything else empty or absent.
void initInstanceParams(Env& env, const std::string& rootDir, const std::string& machineName,
                        InstanceParams& params);

// Records the selected version of `slot` as installed, in params and in the
// file: the version line is replaced, the descriptive lines are kept. A slot
// whose selected version is 0 leaves both untouched. A missing registry is
// created holding the version line alone. On failure ("Error reading package
// information", "Cannot register package") neither changes.
[[nodiscard]] std::string registerPackage(Env& env, InstanceParams& params, int slot);

// Rewrites the descriptive lines of the registry, keeping its version line (a
// first line without a line feed is dropped). "Error reading package
// information" or "Cannot update installed version" on failure, the file
// unchanged.
[[nodiscard]] std::string writeInstalledVersion(Env& env, const InstanceParams& params);

// registerPackage() for a slot that is selected and not yet installed;
// success without any change otherwise.
[[nodiscard]] std::string registerPackageIfNeeded(Env& env, InstanceParams& params, int slot);

#endif  // BUILDER_PACKAGE_REGISTRY_H_
