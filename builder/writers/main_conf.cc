/*
 * Builds the text of tessel.conf from the instance parameters and writes it, with its cluster
 * filter file first and a registered conf_bk copy last. mainConfText() joins a fixed head, the
 * root, name and id lines, then either the administration-server lines or the instance lines, then
 * a tail shared by both. The tail names the temporary directory after the server id and
 * tempDirHash() of the server root, printed as eight hex digits.
 */
#include "builder/writers/main_conf.h"

#include "builder/instance_params.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

namespace {

constexpr const char* kHead =
    "#\n"
    "# The TarnicRoot, ServerName, and ServerID directives are DEPRECATED.\n"
    "# They will not be supported in future releases of the Web Server.\n";

// The server reads access-log variables between single percent signs; the
// request line is quoted with backslashed double quotes.
constexpr const char* kAccessLogInit =
    "\nInit fn=flex-init access=\"$accesslog\" format.access=\"%Ses->client.ip% - "
    "%Req->vars.auth-user% [%SYSDATE%] \\\"%Req->reqpb.clf-request%\\\" "
    "%Req->srvhdrs.clf-status% %Req->srvhdrs.content-length%\"\n";

std::string adminLines(const std::string& inst) {
  // The ServerRoot line is written commented out; only the administration server gets AdminUsers
  // and these throttle lines.
  return "#ServerRoot " + inst + "\n" +
         "AdminUsers " + inst + "/config/admpw\n"
         "RqThrottleMin 8\n"
         "RqThrottle 32\n"
         "ThreadIncrement 4\n";
}

std::string instanceLines(const InstanceParams& p) {
  std::string text = "RqThrottle 128\n";
  // DefaultLanguage is written only for a present, non-empty language.
  if (p.defaultLanguage && !p.defaultLanguage->empty()) {
    text += "DefaultLanguage " + *p.defaultLanguage + "\n";
  }
  return text;
}

std::string tailLines(const InstanceParams& p, const std::string& inst) {
  // nolog still resolves names; only the access log keeps to addresses.
  std::string dns = p.dnsMode == "nolog" ? "on" : p.dnsMode;
  return "DNS " + dns + "\n" +
         "Security " + p.security + "\n" +
         "PidLog " + inst + "/logs/pid\n" +
         "User " + p.serverUser + "\n" +
         "StackSize 131072\n" +
         formatError("TempDir /tmp/%s-%08x\n", p.serverId.c_str(), tempDirHash(p.serverRoot)) +
         kAccessLogInit +
         "Init fn=\"load-modules\" shlib=\"" + p.serverRoot +
         "/bin/https/lib/libj2eeplugin.so\" shlib_flags=\"(global|now)\"\n";
}

}  // namespace

uint32_t tempDirHash(std::string_view text) {
  uint32_t h = 0;
  for (char byte : text) {
    // Bytes above 127 count as negative, widened with their sign, whatever
    // the signedness of char.
    auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
    // Shifted-out bits are lost in 32 bits; "abc" runs 0x61, then 0xC23, then 0x18820.
    h = h ^ (h << 5) ^ c;
  }
  return h;
}

std::string mainConfText(const InstanceParams& p) {
  std::string inst = instanceDir(p);
  std::string text = kHead;
  text += "TarnicRoot " + p.serverRoot + "\n";
  text += "ServerName " + p.serverName + "\n";
  text += "ServerID " + p.serverId + "\n";
  text += "#\n";
  // An administration server gets neither RqThrottle 128 nor DefaultLanguage; both branches are
  // followed by the same tail.
  text += p.isAdminServer ? adminLines(inst) : instanceLines(p);
  text += tailLines(p, inst);
  return text;
}

std::string writeMainConf(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string path = instanceDir(p) + "/config/tessel.conf";
  if (auto err = writeClusterFilter(env, path, kFilterTessel); !err.empty()) return err;
  if (auto err = writeConfigText(env, path, mainConfText(p)); !err.empty()) return err;
  return putUnderBackup(env, p, catalog, "tessel.conf", "Could not add tessel.conf to backups");
}
