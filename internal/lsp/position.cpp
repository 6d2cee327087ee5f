/*
 * Converts between filesystem paths and file URIs one byte at a time, and turns a 1-based line
 * plus a symbol's text into a zero-based protocol position. pathToURI escapes what KeepInPath
 * rejects, and uriToPath undoes this with HexValue once scheme, host, query and fragment are cut
 * away. locate finds the symbol's byte offset, then returns it as it is or measures the text
 * before it with utf16Length. The functions share no state.
 */
#include "internal/lsp/position.h"

#include <fmt/format.h>

#include "internal/base/format.h"

namespace vusk::lsp {
namespace {

bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string pathToURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: a negative char shifted right by 4 would index before the start of
  // kHex. 0xE6 splits into 14 and 6 and comes out as "%E6".
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string uriToPath(std::string_view uri) {
  std::string_view rest = uri;
  // A scheme, when the text starts with one.
  size_t colon = rest.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i) has_scheme = IsSchemeChar(rest[i], i == 0);
  if (has_scheme) {
    rest.remove_prefix(colon + 1);
    if (!rest.empty() && rest.front() != '/') return "";  // opaque: no path part
  }
  if (rest.substr(0, 2) == "//") {
    size_t end = rest.find_first_of("/?#", 2);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(uri);
    if (c != '%') {
      path += c;
      continue;
    }
    // A digit beyond the end counts as invalid, so a trailing "%4" returns the whole input
    // unchanged.
    int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
    int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::string(uri);
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

int64_t utf16Length(std::string_view text) {
  int64_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto [rune, len] = DecodeRune(text, pos);
    // Code points from U+10000 up take a surrogate pair in UTF-16.
    units += rune >= 0x10000 ? 2 : 1;
    pos += static_cast<size_t>(len);
  }
  return units;
}

Result<Position> locate(std::string_view content, int64_t line, std::string_view symbol,
                        std::string_view encoding) {
  int64_t count = 1;
  for (char c : content) count += c == '\n' ? 1 : 0;
  // This check also guards the loop below: each find there must succeed, since npos + 1 would wrap
  // to 0 and restart at the first line.
  if (line < 1 || line > count) {
    return Error::New(fmt::format("line {} out of range (file has {} lines)", line, count));
  }
  size_t start = 0;
  for (int64_t i = 1; i < line; ++i) start = content.find('\n', start) + 1;
  size_t end = content.find('\n', start);
  std::string_view text =
      content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  size_t offset = text.find(symbol);
  if (offset == std::string_view::npos) {
    return Error::New(fmt::format("symbol {} not found on line {}", Quote(symbol), line));
  }
  Position pos;
  pos.line = line - 1;
  pos.character = encoding == "utf-8" ? static_cast<int64_t>(offset)
                                      : utf16Length(text.substr(0, offset));
  return pos;
}

}  // namespace vusk::lsp
