#ifndef BUILDER_SHARED_LIBRARY_H_
#define BUILDER_SHARED_LIBRARY_H_

#include <string>
#include <utility>

// A shared library opened by the first call that needs it rather than when
// the program starts, so that a program pays for loading a large library
// (and everything it depends on) only on the paths that use it. Once loaded,
// the library stays loaded until the process ends.
class SharedLibrary {
 public:
  // Names the library by its soname (as the dynamic loader searches for it)
  // or by a path. Nothing is loaded yet.
  explicit SharedLibrary(std::string soname) : soname_(std::move(soname)) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library when that has not been done, then looks the function
  // up. Returns "" and sets `function`, or the reason ("cannot load
  // libfoo.so.1: ...", "libfoo.so.1 has no function bar") and sets it to
  // null. A failed load is tried again at the next call.
  template <typename Fn>
  [[nodiscard]] std::string findFunction(const char* name, Fn*& function) {
    void* address = nullptr;
    std::string err = findSymbol(name, address);
    function = reinterpret_cast<Fn*>(address);
    return err;
  }

 private:
  [[nodiscard]] std::string findSymbol(const char* name, void*& address);

  std::string soname_;
  void* handle_ = nullptr;
};

#endif  // BUILDER_SHARED_LIBRARY_H_
