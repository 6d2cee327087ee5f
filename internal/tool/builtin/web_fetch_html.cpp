/*
 * Recognises HTML, brings pages in the Chinese GB charsets to UTF-8 and strips markup down to
 * text. A caller first decodes and then reduces, because the charset may be declared in a tag that
 * the reduction removes. The patterns treat the input as single bytes, so a page whose encoding is
 * unknown can still be reduced. They are compiled once and shared between calls.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/tool/builtin/web_fetch.h"

namespace vusk::builtin {
namespace {

// The patterns are ASCII and run on bytes, so "." and "[^>]" also step over bytes that are not
// UTF-8, as the reference's do on the replacement character.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct Patterns {
  RE2 script_style{"(?is)<(script|style)[^>]*>.*?</(?:script|style)>", ByteOptions()};
  RE2 html_comment{"(?s)<!--.*?-->", ByteOptions()};
  RE2 any_tag{"(?s)<[^>]+>", ByteOptions()};
  RE2 trailing_ws{"[\t ]+\n", ByteOptions()};
  // Needs at least three line ends, so one blank line between paragraphs is kept and a longer run
  // shrinks to it: "a\n\n\n\nb" becomes "a\n\nb".
  RE2 multi_blank{"\n[\t ]*\n([\t ]*\n)+", ByteOptions()};
};

// The charset named after "charset=" in `text` (quotes allowed), lower-cased; empty if none.
std::string CharsetParameter(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  size_t i = at + 8;
  while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || lower[i] == ' ')) ++i;
  size_t end = i;
  while (end < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[end])) ||
                                lower[end] == '-' || lower[end] == '_')) {
    ++end;
  }
  return lower.substr(i, end - i);
}

// The charset a page declares in a <meta> tag of its first 1024 bytes, as browsers look for it.
std::string MetaCharset(std::string_view html) {
  const std::string head = ToLowerASCII(html.substr(0, 1024));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t end = head.find('>', at);
    // The search is confined to one tag, so a "charset=" elsewhere in the page does not count. A
    // tag cut off by the 1024-byte limit is searched up to the end of head.
    std::string charset = CharsetParameter(std::string_view(head).substr(
        at, end == std::string::npos ? std::string::npos : end - at));
    if (!charset.empty()) return charset;
  }
  return "";
}

bool IsChineseGBCharset(std::string_view charset) {
  for (std::string_view name : {"gbk", "gb2312", "gb18030", "x-gbk", "cp936", "windows-936",
                                "euc-cn", "csgb2312", "chinese", "iso-ir-58"}) {
    if (charset == name) return true;
  }
  return false;
}

const Patterns& P() {
  // Built once on first use, even when threads race to it, and never deleted, so it outlives
  // static objects destroyed at exit.
  static const auto* p = new Patterns();
  return *p;
}

std::string DecodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
      {"&#39;", "'"},  {"&apos;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  out.reserve(s.size());
  // One pass over the input, and what is written is not read again: "&amp;lt;" becomes "&lt;", not
  // "<". Entities missing from the table are copied as they stand.
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [from, to] : kEntities) {
        if (s.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

}  // namespace

bool looksLikeHTML(std::string_view body) {
  std::string head(body.substr(0, 512));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head.find("<!doctype html") != std::string::npos ||
         head.find("<html") != std::string::npos;
}

std::string decodeHTMLBody(std::string_view body, std::string_view content_type) {
  std::string charset = CharsetParameter(content_type);
  if (charset.empty()) charset = MetaCharset(body);
  if (!IsChineseGBCharset(charset)) return std::string(body);
  // GB18030 holds GBK and GB2312; bytes that do not decode become U+FFFD.
  return encoding::Decode(body, encoding::Kind::GB18030);
}

std::string htmlToText(std::string_view html) {
  std::string s(html);
  // The order matters. Script and style text must go while its tags still mark it, and comments
  // must go before tags, since "<!-- a > b -->" would otherwise end at the first ">". Entities are
  // decoded after the tags are gone, so "&lt;b&gt;" survives as the text "<b>", and before
  // trailing blanks are cut, because "&nbsp;" becomes a space.
  RE2::GlobalReplace(&s, P().script_style, "");
  RE2::GlobalReplace(&s, P().html_comment, "");
  RE2::GlobalReplace(&s, P().any_tag, "");
  s = DecodeEntities(s);
  RE2::GlobalReplace(&s, P().trailing_ws, "\n");
  RE2::GlobalReplace(&s, P().multi_blank, "\n\n");
  return s;
}

std::string contentTypeShort(std::string_view content_type) {
  std::string_view s = content_type.substr(0, content_type.find(';'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace vusk::builtin
