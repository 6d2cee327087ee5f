#include "internal/base/strings.h"

#include <utf8proc.h>

#include "internal/base/format.h"

namespace vusk {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Reads runes from the front up to the first one that is not space, and from the back only as
// far as the trailing space goes: a long text is not decoded whole. An ASCII byte always stands
// for a rune of its own, so decoding may start again after one; so does a lead byte (never part
// of an earlier sequence), so the last rune, when it is well formed, is read from its own lead.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size();
  for (size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!IsSpace(c)) {
        begin = pos;
        break;
      }
      ++pos;
      continue;
    }
    auto [rune, len] = DecodeRune(text, pos);
    if (rune < 0 || !IsSpace(static_cast<char32_t>(rune))) {
      begin = pos;
      break;
    }
    pos += static_cast<size_t>(len);
  }
  if (begin == text.size()) return {};
  size_t tail = text.size();  // a rune boundary; only space runes from here on
  while (tail > begin) {
    const auto c = static_cast<unsigned char>(text[tail - 1]);
    if (c < 0x80) {
      if (!IsSpace(c)) return text.substr(begin, tail - begin);
      --tail;
      continue;
    }
    size_t lead = tail - 1;
    while (lead > begin && tail - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    if (static_cast<unsigned char>(text[lead]) >= 0xC0) {
      auto [rune, len] = DecodeRune(text, lead);
      if (rune >= 0 && lead + static_cast<size_t>(len) == tail) {
        if (!IsSpace(static_cast<char32_t>(rune))) return text.substr(begin, tail - begin);
        tail = lead;
        continue;
      }
    }
    // Not a well-formed last rune: decode the whole run from the ASCII byte before it.
    size_t from = tail - 1;
    while (from > begin && static_cast<unsigned char>(text[from]) >= 0x80) --from;
    if (from > begin) ++from;  // just past an ASCII byte
    size_t end = 0;
    for (size_t pos = from; pos < tail;) {
      auto [rune, len] = DecodeRune(text, pos);
      if (rune < 0 || !IsSpace(static_cast<char32_t>(rune))) end = pos + static_cast<size_t>(len);
      pos += static_cast<size_t>(len);
    }
    if (end != 0) return text.substr(begin, end - begin);
    tail = from;
  }
  return {};
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, len] = DecodeRune(text, pos);
    const bool space = rune >= 0 && IsSpace(static_cast<char32_t>(rune));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += static_cast<size_t>(len);
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto continuation = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  size_t kept = 0;  // start of the bytes copied as they are
  for (size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80 && (c < 'A' || c > 'Z')) {
      ++pos;
      continue;
    }
    // U+3000 to U+9FFF (CJK punctuation, kana, ideographs) have no case.
    if (c >= 0xE3 && c <= 0xE9 && continuation(pos + 1) && continuation(pos + 2)) {
      pos += 3;
      continue;
    }
    out.append(text.substr(kept, pos - kept));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
      ++pos;
    } else {
      auto [rune, len] = DecodeRune(text, pos);
      AppendRune(out, rune < 0 ? 0xFFFD : utf8proc_tolower(rune));
      pos += static_cast<size_t>(len);
    }
    kept = pos;
  }
  out.append(text.substr(kept));
  return out;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vusk
