#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/tool/builtin/web_fetch.h"

namespace vusk::builtin {
namespace {

struct Patterns {
  RE2 script_style{"(?is)<(script|style)[^>]*>.*?</(?:script|style)>"};
  RE2 html_comment{"(?s)<!--.*?-->"};
  RE2 any_tag{"(?s)<[^>]+>"};
  RE2 trailing_ws{"[\t ]+\n"};
  RE2 multi_blank{"\n[\t ]*\n([\t ]*\n)+"};
};

const Patterns& P() {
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

std::string htmlToText(std::string_view html) {
  std::string s(html);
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
