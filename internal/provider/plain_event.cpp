#include "internal/provider/plain_event.h"

#include "internal/base/json.h"

namespace vusk::provider::plain {

bool IsNull(std::string_view v) { return v == "null"; }

bool StringOrNull(std::string_view v, std::string& out, bool valid_utf8) {
  if (IsNull(v)) {
    out.clear();
    return true;
  }
  if (v.empty() || v.front() != '"') return false;
  const std::string_view body = v.substr(1, v.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out.assign(body);
    return true;
  }
  for (size_t i = body.find("\\u"); i != std::string_view::npos; i = body.find("\\u", i + 2)) {
    if (i + 2 < body.size() && (body[i + 2] == 'd' || body[i + 2] == 'D')) return false;
  }
  // The span was scanned whole as it was found (Members, ScanValue): only the body is decoded.
  out = valid_utf8 ? json::DecodeValidStringBody(body) : json::DecodeStringBody(body);
  return true;
}

bool FirstTime(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

bool MayOverflowANumber(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > 300) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && digits > 0) return true;
    digits = 0;
  }
  return false;
}

}  // namespace vusk::provider::plain
