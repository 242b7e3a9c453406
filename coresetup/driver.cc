#include "coresetup/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "builder/env.h"
#include "builder/info_request.h"
#include "builder/instance_params.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "coresetup/cache_keys.h"
#include "coresetup/core_install.h"
#include "coresetup/report.h"
#include "doc/help_texts.h"
#include "setuplib/install_cache.h"
#include "setuplib/install_log.h"

std::unique_ptr<InstallCache> installInfo;
std::unique_ptr<InstallCache> componentInfo;
std::unique_ptr<InstallLog> logFile;

namespace {

// Everything after the install-cache checks: log, machine name, record,
// package selection, core installation.
int installRun(Env& env, const std::string& serverRoot, const std::string& cachePath,
               const char* logPathOption) {
  std::string logPath = logPathOption != nullptr
                            ? std::string(logPathOption)
                            : serverRoot + "/setup/" + INSTALL_LOG;
  logFile = std::make_unique<InstallLog>(logPath.c_str());
  logFile->writeEntry(START, compName, "Installing Server Core...");

  const char* machineName = installInfo->getValue(MACHINE_NAME);
  if (machineName == nullptr) {
    reportError(*logFile, "Machine name not specified in install cache [%s]", cachePath.c_str());
    return 1;
  }
  if (*machineName == '\0') {
    reportError(*logFile, "Machine name is empty in install cache [%s]", cachePath.c_str());
    return 1;
  }
  logFile->writeEntry(INFO, compName, "Machine Name = %s", machineName);

  InstanceParams params;
  initInstanceParams(env, serverRoot, machineName, params);
  for (int i = 0; i < kPackageCount; ++i) {
    params.selectedVersions[i] = componentInfo->listContains(kComponentsKey, componentNames[i]) ? 1 : 0;
  }
  parseComponentVersions(params, componentInfo->getValue(kCompVersionsKey));

  std::unique_ptr<InstallCache> cleanup = installInfo->getSection("cleanup");
  if (cleanup != nullptr && cleanup->listContains("ReinstallList", componentNames[kWebcore])) {
    logFile.reset();
    return 0;
  }

  if (installServerCore(env, params, {*installInfo, *componentInfo, *logFile, cachePath}) != 0) {
    logFile->writeEntry(INFO, compName, "Server Core install failed.\n");
    return 1;
  }
  std::fprintf(stderr, "Server Core installed successfully.\n");
  logFile->writeEntry(INFO, compName, "Server Core installed successfully.");
  logFile.reset();
  return 0;
}

// Keys of the two sections coresetup reads that it does not know. Only a
// warning: the run goes on as it always has.
void warnAboutUnknownKeys() {
  for (const std::string& line :
       unknownKeyWarnings(installInfo->section(), "General", knownGeneralKeys())) {
    std::fputs(line.c_str(), stderr);
  }
  for (const std::string& line :
       unknownKeyWarnings(componentInfo->section(), compName, knownWebServerKeys())) {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

int runCoresetup(Env& env, int argc, char** argv) {
  switch (infoRequestOf(argc, argv)) {
    case InfoRequest::kHelp:
      std::fputs(kCoresetupHelp, stdout);
      return 0;
    case InfoRequest::kVersion:
      std::printf("coresetup (Larkin web server) %s\n", kProductVersion);
      return 0;
    case InfoRequest::kNone:
      break;
  }
  std::string cachePath;
  bool haveCache = false;
  std::optional<std::string> logPathOption;
  bool isSilent = false;
  int opt;
  while ((opt = getopt(argc, argv, "sl:f:r")) != -1) {
    switch (opt) {
      case 's':
        isSilent = true;
        break;
      case 'f':
        cachePath = optarg;
        haveCache = true;
        installInfo = std::make_unique<InstallCache>(optarg);
        break;
      case 'l':
        logPathOption = optarg;
        break;
      case 'r':
      default:
        // -r and unknown letters change nothing (getopt has already printed
        // its own diagnostic for the latter).
        break;
    }
  }

  if (!haveCache) {
    std::fprintf(stderr, "ERROR: No install cache specified.\n");
    return 1;
  }
  if (installInfo->isEmpty() || (componentInfo = installInfo->getSection(compName)) == nullptr) {
    std::fprintf(stderr, "ERROR: Install cache [%s] not found or invalid.\n", cachePath.c_str());
    return 1;
  }
  if (isSilent) {
    struct stat st;
    if (::stat(cachePath.c_str(), &st) != 0) {
      std::fprintf(stderr, "ERROR: Install cache not found.\n");
      return 1;
    }
    // componentInfo stays on the first reading, and it is all that is used
    // of it: that section is copied out and the rest of the first reading
    // is released before the second, so a large cache is held once, not
    // twice.
    componentInfo = std::make_unique<InstallCache>(*componentInfo);
    installInfo.reset();
    installInfo = std::make_unique<InstallCache>(cachePath.c_str());
  }
  // Refused before the server root is read: the root, and the log below it,
  // may be what a NUL cut short, so the message goes to standard error only,
  // as the cache's other refusals before the log do.
  if (!installInfo->linesCutByNul().empty()) {
    for (const InstallCache::NulCut& cut : installInfo->linesCutByNul()) {
      const std::string where = (cut.key.empty() ? "Line " : cut.key + " at line ") + std::to_string(cut.line);
      std::fprintf(stderr, "ERROR: %s holds a NUL byte in install cache [%s]\n", where.c_str(),
                   cachePath.c_str());
    }
    return 1;
  }
  const char* serverRoot = installInfo->getValue(SERVER_ROOT);
  if (serverRoot == nullptr) {
    std::fprintf(stderr, "ERROR: Server root not specified in install cache [%s].\n",
                 cachePath.c_str());
    return 1;
  }
  warnAboutUnknownKeys();

  return installRun(env, serverRoot, cachePath, logPathOption ? logPathOption->c_str() : nullptr);
}
