#include "internal/lazylib/lazylib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex& LoadMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed: a stand-in may run at exit
  return *mu;
}

[[noreturn]] void Fail(const char* what, const char* name, const char* why) {
  std::fprintf(stderr, "vusk: %s %s: %s\n", what, name, why != nullptr ? why : "unknown error");
  _exit(127);
}

}  // namespace

extern "C" void* vusk_lazylib_resolve(VuskLazyLibrary* library, void** slot) {
  std::lock_guard lock(LoadMutex());
  if (library->handle == nullptr) {
    // As a library linked at the start would be: global, so that what it loads in turn finds
    // its symbols, and bound lazily, so that only the functions called are looked up (a library
    // with thirty dependencies costs several milliseconds more bound at once).
    void* handle = dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) Fail("cannot open", library->soname, dlerror());
    library->handle = handle;
  }
  const uint64_t index = static_cast<uint64_t>(slot - library->slots);
  const char* name = library->strings + library->offsets[index];
  void* fn = dlsym(library->handle, name);
  if (fn == nullptr) Fail("cannot find", name, dlerror());
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}

namespace vusk::lazylib {

bool Opened(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace vusk::lazylib
