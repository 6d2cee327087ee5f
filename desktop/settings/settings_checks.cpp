#include "desktop/settings/settings_checks.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

std::string F(std::string_view field) { return std::string(field); }

}  // namespace

Status checkText(std::string_view field, std::string_view text, size_t max, bool multiline) {
  if (text.size() > max) return Error::New(F(field) + "过长：最多 " + std::to_string(max) + " 个字节");
  if (!IsValidUtf8(text)) return Error::New(F(field) + "含有无法识别的字符");
  for (unsigned char c : text) {
    if ((c < 0x20 && !(multiline && (c == '\n' || c == '\t' || c == '\r'))) || c == 0x7F) {
      return Error::New(F(field) + (multiline ? "含有控制字符" : "不能含有换行或控制字符"));
    }
  }
  return Ok();
}

Status checkAddress(std::string_view field, std::string_view raw, bool optional) {
  const std::string_view url = TrimSpace(raw);
  if (url.empty()) return optional ? Ok() : Status(Error::New(F(field) + "不能为空"));
  VUSK_TRY(checkText(field, url, kMaxAddressBytes));
  const std::string lower = ToLowerASCII(url);
  size_t start = 0;
  if (lower.starts_with("https://")) {
    start = 8;
  } else if (lower.starts_with("http://")) {
    start = 7;
  } else {
    return Error::New(F(field) + "只能是以 http:// 或 https:// 开头的网址");
  }
  if (url.find_first_of(" \\") != std::string_view::npos) return Error::New(F(field) + "不能含有空格或反斜杠");
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  if (authority.find('@') != std::string_view::npos) {
    return Error::New(F(field) + "不能含有用户名或密码：密钥请填在密钥一栏");
  }
  if (authority.empty() || authority.front() == ':') return Error::New(F(field) + "缺少主机名");
  return Ok();
}

Status checkRange(std::string_view field, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    return Error::New(F(field) + "必须在 " + std::to_string(low) + " 到 " + std::to_string(high) + " 之间");
  }
  return Ok();
}

Status checkNumberRange(std::string_view field, double value, double low, double high) {
  if (!std::isfinite(value) || value < low || value > high) {
    return Error::New(F(field) + "必须在 " + FormatFloat(low) + " 到 " + FormatFloat(high) + " 之间");
  }
  return Ok();
}

Status checkOneOf(std::string_view field, std::string_view value, std::initializer_list<std::string_view> allowed) {
  const std::string_view v = TrimSpace(value);
  for (std::string_view a : allowed) {
    if (v == a) return Ok();
  }
  return Error::New(F(field) + "的取值无效");
}

Status checkPath(std::string_view field, std::string_view raw, bool optional) {
  const std::string_view path = TrimSpace(raw);
  if (path.empty()) return optional ? Ok() : Status(Error::New(F(field) + "不能为空"));
  VUSK_TRY(checkText(field, path, kMaxPathBytes));
  if (!path.starts_with('/') && !path.starts_with("~/") && path != "~") {
    return Error::New(F(field) + "必须是完整路径（以 / 或 ~/ 开头）");
  }
  return Ok();
}

Status checkAll(std::initializer_list<Status> checks) {
  for (const Status& st : checks) {
    if (!st.ok()) return st;
  }
  return Ok();
}

}  // namespace vusk::desktop
