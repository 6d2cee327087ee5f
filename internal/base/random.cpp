/*
 * Collects bytes from getrandom and spells each as two digits, high half first, or returns an
 * error.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vusk {

Result<std::string> RandomHex(size_t count) {
  std::vector<unsigned char> bytes(count);
  size_t got = 0;
  // A call may give fewer bytes than asked, so each resumes at got; zero count yields an empty
  // string.
  while (got < count) {
    ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace vusk
