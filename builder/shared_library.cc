#include "builder/shared_library.h"

#include <dlfcn.h>

std::string SharedLibrary::findSymbol(const char* name, void*& address) {
  address = nullptr;
  if (handle_ == nullptr) {
    // RTLD_LOCAL: the library's symbols serve only the lookups made here and
    // never change how the rest of the program binds.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* reason = ::dlerror();
      return "cannot load " + soname_ + ": " + (reason != nullptr ? reason : "unknown error");
    }
  }
  ::dlerror();
  address = ::dlsym(handle_, name);
  if (address == nullptr) return soname_ + " has no function " + name;
  return "";
}
