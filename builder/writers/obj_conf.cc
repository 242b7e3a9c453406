/*
 * Builds the texts of the object configuration files and writes each through one helper. The
 * helper writes the cluster filter file when there is one, then the file, then makes and registers
 * its backup copy. The HTTP obj.conf text depends on serverRoot and dnsMode. The administration
 * server's two texts depend on instanceDir(p) and instancesRoot, and both end with the same j2ee
 * object. The three public writers differ only in file name, filter and text.
 */
#include "builder/writers/obj_conf.h"

#include "builder/instance_params.h"
#include "builder/writers/config_file.h"

// The quoting of parameter values differs from line to line and from file to
// file, and some lines end in a blank: all of it is content, kept byte for
// byte.

namespace {

// The j2ee object of the administration server's two files.
constexpr const char* kAdminJ2eeObject =
    "<Object name=\"j2ee\">\n"
    "ObjectType fn=force-type type=text/html\n"
    "Service fn=\"service-j2ee\" method=\"*\" \n"
    "</Object>\n"
    "\n";

// The first literal is wrapped in std::string so that each + appends to a string instead of adding
// to a char pointer; the same holds in the other two builders. serverRoot goes into the icon
// directory: /opt/larkin gives dir="/opt/larkin/ov-icons".
std::string objConfText(const InstanceParams& p) {
  // This is an exact, case-sensitive match. "nolog" ends the AddLog line in " iponly=1", while
  // "off", "on" or "NOLOG" leave the line bare.
  std::string accessLogOption = p.dnsMode == "nolog" ? " iponly=1" : "";
  return std::string(
             "<Object name=\"default\">\n"
             "AuthTrans fn=\"match-browser\" browser=\"*MSIE*\" ssl-unclean-shutdown=\"true\"\n"
             "NameTrans fn=\"ntrans-j2ee\" name=\"j2ee\"\n"
             "NameTrans fn=pfx2dir from=/rx-icons dir=\"") +
         p.serverRoot +
         "/ov-icons\" name=\"qs-internal\"\n"
         "NameTrans fn=document-root root=\"$docroot\"\n"
         "PathCheck fn=unix-uri-clean\n"
         "PathCheck fn=\"check-acl\" acl=\"default\"\n"
         "PathCheck fn=find-pathinfo\n"
         "PathCheck fn=find-index index-names=\"index.html,home.html,index.jsp\"\n"
         "ObjectType fn=type-by-extension\n"
         "ObjectType fn=force-type type=text/plain\n"
         "Service method=(GET|HEAD) type=tessel-internal/imagemap fn=imagemap\n"
         "Service method=(GET|HEAD) type=tessel-internal/directory fn=index-common\n"
         "Service method=(GET|HEAD|POST) type=*~tessel-internal/* fn=send-file\n"
         "Service method=TRACE fn=service-trace\n"
         "Error fn=\"error-j2ee\"\n"
         "AddLog fn=flex-log name=\"access\"" +
         accessLogOption +
         "\n"
         "</Object>\n"
         "\n"
         "<Object name=\"j2ee\">\n"
         "Service fn=\"service-j2ee\" method=\"*\" \n"
         "</Object>\n"
         "\n"
         "<Object name=\"cgi\">\n"
         "ObjectType fn=force-type type=tessel-internal/cgi\n"
         "Service fn=send-cgi user=\"$user\" group=\"$group\" chroot=\"$chroot\" dir=\"$dir\" "
         "nice=\"$nice\"\n"
         "</Object>\n"
         "\n"
         "<Object name=\"qs-internal\">\n"
         "PathCheck fn=\"check-acl\" acl=\"qs-internal\"\n"
         "</Object>\n"
         "\n"
         "<Object name=\"send-compressed\">\n"
         "PathCheck fn=\"find-compressed\" \n"
         "</Object>\n"
         "\n"
         "<Object name=\"compress-on-demand\">\n"
         "Output fn=\"insert-filter\" filter=\"http-compression\"\n"
         "</Object>\n"
         "\n";
}

// Ignores dnsMode and serverRoot. The admpw path comes from instanceDir(p): instances root /x and
// serverId https-admserv give /x/https-admserv/config/admpw. The manual directory comes from the
// instances root alone.
std::string adminObjConfText(const InstanceParams& p) {
  return std::string(
             "<Object name=\"default\">\n"
             "AuthTrans fn=\"match-browser\" browser=\"*MSIE*\" ssl-unclean-shutdown=\"true\"\n"
             "AuthTrans fn=\"admin-check-admpw\" admpwfile=\"") +
         instanceDir(p) +
         "/config/admpw\" admdns=\"*\" admip=\"*\" final=true\n"
         "NameTrans fn=\"pfx2dir\" from=\"/manual\" dir=\"" +
         p.instancesRoot +
         "/manual/https\"\n"
         "NameTrans fn=\"admin-uri2path\" root=\"/https-admserv/bin/index\" "
         "admin-app=\"/admin-app\"\n"
         "NameTrans fn=\"ntrans-j2ee\" name=\"j2ee\"\n"
         "PathCheck fn=find-pathinfo\n"
         "PathCheck fn=\"unix-uri-clean\"\n"
         "PathCheck fn=\"find-index\" index-names=\"index.html\"\n"
         "ObjectType fn=\"type-by-extension\"\n"
         "ObjectType fn=\"force-type\"  type=\"tessel-internal/cgi\"\n"
         "Service fn=\"send-cgi\" type=\"tessel-internal/cgi\"\n"
         "Service fn=\"imagemap\" method=\"GET\" type=\"tessel-internal/imagemap\"\n"
         "Service fn=\"send-file\" method=\"GET\"\n"
         "Error fn=\"error-j2ee\"\n"
         "Error fn=\"admin-error\" reason=\"server error\"\n"
         "AddLog fn=\"flex-log\" name=\"access\"\n"
         "Output fn=\"insert-filter\" type=\"text/*\" filter=\"http-compression\" vary=\"on\" "
         "compression-level=\"5\"\n"
         "</Object>\n"
         "\n" +
         kAdminJ2eeObject +
         "<Object name=\"qs-internal\">\n"
         "PathCheck fn=\"check-acl\" acl=\"qs-internal\"\n"
         "</Object>\n"
         "\n";
}

// Holds only the default object and the shared j2ee object, so the text ends with that object's
// blank line. Its icons sit under the instances root, not the server root.
std::string userclassObjConfText(const InstanceParams& p) {
  return std::string(
             "<Object name=\"default\">\n"
             "NameTrans fn=\"ntrans-j2ee\" name=\"j2ee\"\n"
             "NameTrans fn=\"pfx2dir\" from=\"/icons\" dir=\"") +
         p.instancesRoot +
         "/bin/https/admin/icons\"\n"
         "NameTrans fn=document-root root=\"$docroot\"\n"
         "PathCheck fn=find-pathinfo\n"
         "PathCheck fn=\"unix-uri-clean\"\n"
         "ObjectType fn=\"type-by-extension\"\n"
         "ObjectType fn=\"force-type\"  type=\"text/plain\"\n"
         "Service fn=\"imagemap\" method=\"GET\" type=\"tessel-internal/imagemap\"\n"
         "Service fn=\"send-file\" method=\"GET\"\n"
         "Error fn=\"error-j2ee\"\n"
         "AddLog fn=\"flex-log\" name=\"access\"\n"
         "</Object>\n"
         "\n" +
         kAdminJ2eeObject;
}

// Writes <instance>/config/<fileName> (after its cluster filter file when
// `hasFilter`) and puts it under backup.
std::string writeObjectFile(Env& env, const InstanceParams& p, BackupCatalog& catalog,
                            const std::string& fileName, bool hasFilter,
                            const std::string& text) {
  // instanceDir(p) picks the instance, so the HTTP and administration obj.conf land in different
  // directories although both are named obj.conf.
  std::string path = instanceDir(p) + "/config/" + fileName;
  // The filter file goes first. If it fails, the config file is not touched and nothing is copied
  // or registered.
  if (hasFilter) {
    if (auto err = writeClusterFilter(env, path, kFilterObj); !err.empty()) return err;
  }
  // If this write fails, the filter file already written stays behind.
  if (auto err = writeConfigText(env, path, text); !err.empty()) return err;
  // Makes the conf_bk copy and registers it. It returns the copy's message, or the given text,
  // such as "Could not add obj.conf to backups", when registration fails.
  return putUnderBackup(env, p, catalog, fileName, "Could not add " + fileName + " to backups");
}

}  // namespace

std::string writeObjConf(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  return writeObjectFile(env, p, catalog, "obj.conf", true, objConfText(p));
}

std::string writeAdminObjConf(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  return writeObjectFile(env, p, catalog, "obj.conf", true, adminObjConfText(p));
}

// userclass.obj.conf has no filter, so a missing config directory makes this file itself the first
// write to fail.
std::string writeUserclassObjConf(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  return writeObjectFile(env, p, catalog, "userclass.obj.conf", false, userclassObjConfText(p));
}
