/*
 * Writes the instance's file-cache settings to config/ovfc.conf through writeConfigText(): three
 * comment lines and ten settings, all fixed, with only the instance directory taken from the
 * parameters.
 */
#include "builder/writers/file_cache_conf.h"

#include "builder/instance_params.h"
#include "builder/writers/config_file.h"

std::string writeFileCacheConf(Env& env, const InstanceParams& p) {
  // writeConfigText()'s message, empty on success, is passed back unchanged.
  return writeConfigText(env, instanceDir(p) + "/config/ovfc.conf",
                         "#\n"
                         "# Cache configuration\n"
                         "#\n"
                         "FileCacheEnable=on\n"
                         "CacheFileContent=on\n"
                         "MaxAge=30\n"
                         "MediumFileSizeLimit=537600\n"
                         "MediumFileSpace=10485760\n"
                         "SmallFileSizeLimit=2048\n"
                         "SmallFileSpace=1048576\n"
                         "TransmitFile=off\n"
                         "MaxFiles=1024\n"
                         "HashInitSize=0\n");
}
