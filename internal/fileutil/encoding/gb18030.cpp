#include "internal/fileutil/encoding/gb18030.h"

#include <iconv.h>

#include <cerrno>

namespace vusk::encoding::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Owns one iconv descriptor; a descriptor carries shift state, so each conversion gets its own.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // One call of iconv over [*in, *in + *in_left) appending to `out`. Returns 0 when all input
  // was consumed, else the errno that stopped the conversion (never E2BIG).
  int Step(char** in, size_t* in_left, std::string& out) {
    char buffer[4096];
    while (true) {
      char* dst = buffer;
      size_t dst_left = sizeof buffer;
      size_t r = iconv(cd_, in, in_left, &dst, &dst_left);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      if (r != static_cast<size_t>(-1)) return 0;
      if (errno != E2BIG) return errno;
    }
  }

  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

}  // namespace

GbDecoded DecodeGB18030(std::string_view data, bool final) {
  GbDecoded result;
  Iconv conv("UTF-8", "GB18030");
  if (!conv.ok()) {
    result.failed = true;
    return result;
  }
  char* in = const_cast<char*>(data.data());
  size_t in_left = data.size();
  while (in_left > 0) {
    int err = conv.Step(&in, &in_left, result.text);
    if (err == 0) break;
    if (err == EINVAL && !final) {
      result.pending = in_left;
      break;
    }
    if (err == EILSEQ || err == EINVAL) {
      // Replace the offending byte and resynchronise on the next one, so a single bad byte
      // does not swallow the valid text after it.
      result.malformed = true;
      ++result.malformed_bytes;
      result.text.append(kReplacement);
      ++in;
      --in_left;
      conv.Reset();
      continue;
    }
    result.failed = true;
    break;
  }
  return result;
}

bool EncodeGB18030(std::string_view text, std::string& out) {
  Iconv conv("GB18030", "UTF-8");
  if (!conv.ok()) return false;
  out.clear();
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  if (in_left > 0 && conv.Step(&in, &in_left, out) != 0) return false;
  return true;
}

}  // namespace vusk::encoding::internal
