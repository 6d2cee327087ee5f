/*
 * Turns one settings value into Ok or into a refusal that stops the save. The larger checks build
 * on the smaller ones: checkAddress runs checkText and then checkHost, checkWritableFolder starts
 * from checkPath, and checkPath and checkRule also begin with checkText, so length and encoding
 * are settled before the syntax is looked at. Nothing is kept between calls and no cleaned value
 * is handed back. A caller whose text is judged after trimming must therefore trim it again before
 * storing it.
 */
#include "desktop/settings/settings_checks.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/permission/permission.h"

namespace vusk::desktop {

namespace {

// Makes a std::string of the label so that + can join it to a literal, which a string_view does
// not offer.
std::string F(std::string_view field) { return std::string(field); }

}  // namespace

// The limit counts bytes, not characters: 256 bytes hold 85 Chinese characters of three bytes
// each.
Status checkText(std::string_view field, std::string_view text, size_t max, bool multiline) {
  if (text.size() > max) return Error::New(F(field) + "过长：最多 " + std::to_string(max) + " 个字节");
  if (!IsValidUtf8(text)) return Error::New(F(field) + "含有无法识别的字符");
  // The bytes are read as unsigned, because a signed char would make the bytes of a Chinese
  // character negative and so below 0x20.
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
  // The lowered copy serves only to compare the scheme. ASCII lowering keeps the length, so start
  // is also the right offset in url.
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
  std::string_view host = authority, port;
  // The colons of an IPv6 address are not port separators, so the closing bracket decides the
  // split: [::1]:8080 gives host [::1] and port 8080.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New(F(field) + "的主机名无效");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error::New(F(field) + "的主机名无效");
    if (!rest.empty()) port = rest.substr(1);
    if (port.empty() && !rest.empty()) return Error::New(F(field) + "的端口必须在 1 到 65535 之间");
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return Error::New(F(field) + "的端口必须在 1 到 65535 之间");
  }
  VUSK_TRY(checkHost(field, host));
  if (!port.empty()) {
    int64_t n = 0;
    for (char c : port) {
      // Testing n before it grows keeps a long run of digits from overflowing: 99999999 is refused
      // at its sixth digit, when n is 99999.
      if (c < '0' || c > '9' || n > 65535) return Error::New(F(field) + "的端口必须在 1 到 65535 之间");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return Error::New(F(field) + "的端口必须在 1 到 65535 之间");
  }
  return Ok();
}

Status checkHost(std::string_view field, std::string_view raw) {
  const std::string_view host = TrimSpace(raw);
  if (host.empty()) return Error::New(F(field) + "缺少主机名");
  if (host.size() > 253 + 2) return Error::New(F(field) + "的主机名过长");
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
    // A space or an invisible character (a zero-width space) would name another host than the
    // one the lawyer reads; a name in Chinese goes in its xn-- form.
    if (!ok) return Error::New(F(field) + "的主机名只能含有字母、数字、点和连字符（中文域名请填写 xn-- 形式）");
  }
  return Ok();
}

Status checkWritableFolder(std::string_view field, std::string_view raw) {
  VUSK_TRY(checkPath(field, raw, false));
  // Trailing slashes come off so that /etc/ compares equal to /etc and ~/ to ~, while a lone /
  // stays as it is.
  std::string path(TrimSpace(raw));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  static constexpr std::string_view kSystem[] = {"/",     "/bin",  "/boot", "/dev",  "/etc", "/lib",  "/lib32",
                                                 "/lib64", "/libx32", "/opt", "/proc", "/root", "/run", "/sbin",
                                                 "/srv",  "/sys",  "/usr",  "/var",  "/home", "/mnt", "/media",
                                                 "/snap", "~"};
  // This list matches whole paths only: /home is refused here, but a folder below it passes.
  for (std::string_view s : kSystem) {
    if (path == s) return Error::New(F(field) + "不能是根目录、主目录本身或系统目录");
  }
  // The added slash makes the comparison stop at a whole folder name: /usr and /usr/local match
  // /usr/, /usr2 does not.
  for (std::string_view s : {"/bin/", "/boot/", "/dev/", "/etc/", "/lib/", "/lib64/", "/proc/", "/sbin/", "/sys/", "/usr/"}) {
    if ((path + "/").starts_with(s)) return Error::New(F(field) + "不能是根目录、主目录本身或系统目录");
  }
  // The comparisons above are purely textual, so a path such as /home/../etc would get past them.
  // The added slash also catches a final dot segment.
  for (std::string_view part : {"/../", "/./"}) {
    if ((path + "/").find(part) != std::string::npos) return Error::New(F(field) + "不能含有 . 或 .. 这样的路径段");
  }
  return Ok();
}

Status checkList(std::string_view field, const std::vector<std::string>& items, size_t max_items, size_t max_bytes) {
  if (items.size() > max_items) return Error::New(F(field) + "过多：最多 " + std::to_string(max_items) + " 项");
  for (const std::string& item : items) VUSK_TRY(checkText(field, item, max_bytes));
  return Ok();
}

Status checkRule(std::string_view rule) {
  VUSK_TRY(checkText("权限规则", rule, 1024));
  using permission::RuleFault;
  switch (permission::CheckRuleText(rule)) {
    case RuleFault::kNone:
      return Ok();
    case RuleFault::kNoTool:
      return Error::New("规则写法有误：缺少工具名，例如 Bash(git status:*) 或 Edit");
    case RuleFault::kMissingClose:
      return Error::New("规则写法有误：缺少右括号");
    case RuleFault::kStrayParen:
      return Error::New("规则写法有误：括号不成对，或右括号之后还有文字");
    case RuleFault::kBlankInTool:
      return Error::New("规则写法有误：工具名中不能有空格，命令请写在括号里，例如 Bash(git status:*)");
  }
  // Reached only when the engine reports a fault that has no case above.
  return Error::New("规则写法有误");
}

Status choiceRefused(std::string_view field, Status st) {
  if (st.ok()) return st;
  return Error::New(F(field) + "的取值无效，请从列出的选项中选择");
}

Status checkRange(std::string_view field, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    return Error::New(F(field) + "必须在 " + std::to_string(low) + " 到 " + std::to_string(high) + " 之间");
  }
  return Ok();
}

Status checkNumberRange(std::string_view field, double value, double low, double high) {
  // NaN compares false with both bounds, so without isfinite it would count as in range.
  if (!std::isfinite(value) || value < low || value > high) {
    return Error::New(F(field) + "必须在 " + FormatFloat(low) + " 到 " + FormatFloat(high) + " 之间");
  }
  return Ok();
}

// Only the value is trimmed and case counts, so a caller that accepts either case lowers the value
// first.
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

// Every check has already run when the list is built, so the order only decides which refusal is
// shown. A check that is valid only after another has passed does not belong in the same list.
Status checkAll(std::initializer_list<Status> checks) {
  for (const Status& st : checks) {
    if (!st.ok()) return st;
  }
  return Ok();
}

}  // namespace vusk::desktop
