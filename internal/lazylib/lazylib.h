// Libraries opened on their first use. The program's start loads only what every command needs;
// a heavy library (the HTTP client with its thirty-odd dependencies, archives, zip, ICU) is
// opened when one of its functions is first called, through stand-ins of the same names that
// the build generates for each exported function (cmake/lazy_library.cmake). Call sites do not
// change. A stand-in's first call opens the library and looks its function up; later calls jump
// straight to it. A library that cannot be opened ends the program with a message naming it,
// as the loader would have at the start.
#pragma once

#include <cstdint>

extern "C" {

// Laid out by the generated assembly, one per library.
struct VuskLazyLibrary {
  const char* soname;
  const char* strings;        // the functions' names, each ended by a zero byte
  const int32_t* offsets;     // of each function's name in `strings`, in slot order
  void** slots;               // where each stand-in jumps once filled (zero before)
  uint64_t count;
  void* handle;               // once opened
};

// Called by a stand-in on its first call: opens the library if need be, puts the function's
// address in its slot and returns it. Thread-safe.
void* vusk_lazylib_resolve(VuskLazyLibrary* library, void** slot);
}

namespace vusk::lazylib {

// Whether the library of `soname` was opened by a first use (for tests and doctor output).
bool Opened(const char* soname);

}  // namespace vusk::lazylib
