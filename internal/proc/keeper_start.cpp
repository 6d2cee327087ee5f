// The keeper's process entry and the memory functions the compiler may call: what the C
// library would otherwise bring (keeper_sys.h says why it does not).
#include <cstddef>

#include "internal/proc/keeper_sys.h"

extern "C" {

// The kernel starts the program with the argument count at the top of the stack and the
// argument list right after it.
[[noreturn]] __attribute__((used)) void KeeperEntry(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  vusk::proc::keeper::sys::Exit(vusk::proc::keeper::Main(argc, argv));
}

#if defined(__x86_64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call KeeperEntry\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl KeeperEntry\n");
#endif

// Written as plain loops that the compiler must not turn back into calls of themselves.
__attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void* memset(void* dest,
                                                                                   int c,
                                                                                   size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dest;
}

__attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void* memcpy(
    void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dest;
}

}  // extern "C"
