#ifndef BUILDER_PRODUCT_DIRS_H_
#define BUILDER_PRODUCT_DIRS_H_

// Where a server root keeps the product's templates and data files, which
// the builder copies or expands into instances. The one place that names the
// directory; the install rules (product/CMakeLists.txt, SETUP_MISC_DIR) lay
// it out there.

#include <string>
#include <string_view>

#include "builder/instance_params.h"

inline std::string miscDir(const InstanceParams& p) { return p.serverRoot + "/bin/https/install/misc"; }

// A file of that directory.
inline std::string miscPath(const InstanceParams& p, std::string_view name) {
  return miscDir(p) + "/" + std::string(name);
}

#endif  // BUILDER_PRODUCT_DIRS_H_
