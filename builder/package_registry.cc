/*
 * Reads and rewrites the package registry file, whose first line holds one version per package
 * slot and whose later lines are descriptive. formatVersionLine and parseVersionLine convert
 * between that line and an array of versions. initInstanceParams resets an InstanceParams and
 * loads its installed versions from the file. registerPackage and writeInstalledVersion each read
 * the whole file, rebuild one part while keeping the other, and replace the file through
 * replaceFileContents. In-memory versions change only after the write succeeds.
 * registerPackageIfNeeded lets registerPackage run only for a slot that is selected and not yet
 * installed.
 */
#include "builder/package_registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "builder/util.h"

namespace {

// Guards the array indexing in both registering functions; -1 and kPackageCount are both refused.
bool isValidSlot(int slot) { return slot >= 0 && slot < kPackageCount; }

}  // namespace

std::string installedPackagesPath(const std::string& serverRoot) {
  return serverRoot + "/setup/installed.pkg";
}

std::string formatVersionLine(const std::array<int, kPackageCount>& versions) {
  std::string line;
  // Every version, the last included, gets a colon: {6,0,0,1,0} gives "6:0:0:1:0:\n".
  for (int version : versions) line += std::to_string(version) + ":";
  return line + "\n";
}

std::array<int, kPackageCount> parseVersionLine(std::string_view text) {
  std::array<int, kPackageCount> versions{};
  // Without a line feed, find gives npos and substr keeps the whole text as the line.
  std::string_view line = text.substr(0, text.find('\n'));
  for (int& version : versions) {
    // Leading blanks before each number are skipped, so " 6: 1:2:3:4:" reads as {6,1,2,3,4}; a
    // blank-only or empty rest ends the reading.
    size_t start = line.find_first_not_of(" \t\r\v\f");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // std::from_chars does not accept a leading '+', so one plus sign is skipped here.
    if (line.front() == '+') line.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // A missing number or an int overflow stops the reading. "99999999999:1:" leaves every slot 0,
    // since the overflowing first value is never stored.
    if (ec != std::errc()) break;
    // The value is stored before the colon is checked, so "6:1" still yields {6,1,0,0,0}. Numbers
    // past the last slot are never read.
    version = value;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    if (line.empty() || line.front() != ':') break;
    line.remove_prefix(1);
  }
  return versions;
}

std::string descriptiveLines() {
  return "Edition=" + std::string(kEditionName) + "\n" +
         "Major Version=" + std::to_string(kMajorVersion) + "\n" +
         "Minor Version=" + std::to_string(kMinorVersion) + "\n" +
         "SP Version=" + std::to_string(kServicePackVersion) + "\n";
}

void initInstanceParams(Env& env, const std::string& rootDir, const std::string& machineName,
                        InstanceParams& params) {
  // Resetting first keeps stale values of a reused InstanceParams from surviving.
  params = InstanceParams{};
  size_t start = rootDir.find_first_not_of(" \t");
  // Only leading spaces and tabs are dropped; a root made only of blanks becomes "".
  params.serverRoot = start == std::string::npos ? "" : rootDir.substr(start);
  params.instancesRoot = params.serverRoot;
  params.serverName = hasShellUnsafeChar(machineName) ? shortHostName(machineName) : machineName;
  params.port = "80";
  params.bootScript = "yes";
  params.dnsMode = "off";
  params.security = "off";
  std::string text;
  // Versions are loaded only on a positive read result. A missing, empty or unreadable registry
  // leaves all slots 0.
  if (readWholeFile(env, installedPackagesPath(params.serverRoot), &text) > 0) {
    params.installedVersions = parseVersionLine(text);
  }
}

std::string registerPackage(Env& env, InstanceParams& params, int slot) {
  if (!isValidSlot(slot)) return formatError("Cannot register package (no slot %d)", slot);
  // Nothing selected: success without reading or writing the file.
  if (params.selectedVersions[slot] == 0) return "";
  std::string path = installedPackagesPath(params.serverRoot);
  std::string old;
  // Only a negative result counts as failure; a missing registry leaves `old` empty, so the new
  // file holds the version line alone.
  if (readWholeFile(env, path, &old) < 0) return "Error reading package information";
  // The new version line comes from params, not from the file: a file line "5:5:5:5:5:" is
  // overwritten by whatever params record.
  std::array<int, kPackageCount> installed = params.installedVersions;
  installed[slot] = params.selectedVersions[slot];
  std::string content = formatVersionLine(installed);
  // The old version line gives way; whatever follows it stays byte for byte.
  if (size_t feed = old.find('\n'); feed != std::string::npos) content += old.substr(feed + 1);
  if (!replaceFileContents(env, path, content)) return "Cannot register package";
  // Updated only after the file was replaced, so a failed write leaves params and file in step.
  params.installedVersions = installed;
  return "";
}

std::string writeInstalledVersion(Env& env, const InstanceParams& params) {
  std::string path = installedPackagesPath(params.serverRoot);
  std::string old;
  if (readWholeFile(env, path, &old) < 0) return "Error reading package information";
  std::string content;
  // The first line is kept with its line feed. A first line without one is dropped, so
  // "0:0:0:0:0:" becomes the descriptive lines alone.
  if (size_t feed = old.find('\n'); feed != std::string::npos) content = old.substr(0, feed + 1);
  content += descriptiveLines();
  if (!replaceFileContents(env, path, content)) return "Cannot update installed version";
  return "";
}

std::string registerPackageIfNeeded(Env& env, InstanceParams& params, int slot) {
  if (!isValidSlot(slot)) return formatError("Cannot register package (no slot %d)", slot);
  // Any installed version blocks re-registration: installed 5 with 6 selected stays 5.
  if (params.installedVersions[slot] != 0 || params.selectedVersions[slot] == 0) return "";
  return registerPackage(env, params, slot);
}
