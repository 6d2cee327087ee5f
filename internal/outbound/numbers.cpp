#include "internal/outbound/numbers.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "internal/base/format.h"
#include "internal/outbound/fold.h"

namespace vusk::outbound {
namespace {

constexpr char kPlateRegions[] = "[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领]";
constexpr char kCreditCode[] = R"([0-9A-HJ-NP-RTUWXY]{2}\d{6}[0-9A-HJ-NP-RTUWXY]{10})";

struct form {
  std::string_view kind;
  std::unique_ptr<RE2> re;
  int group;                         // the span taken: 0 the whole match, 1 the first group
  bool (*valid)(std::string_view);  // none: every match
  bool classify = false;             // digits alone: their kind is read off them
};

// What a run of digits that came apart is: an identity number, a mobile, else an account.
std::string_view KindOfDigits(std::string_view s) {
  std::string d;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') d.push_back(c);
  }
  static const RE2 id(R"(\d{6}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx])");
  static const RE2 mobile(R"((?:86)?1[3-9]\d{9})");
  if (RE2::FullMatch(d, id)) return "id_number";
  if (RE2::FullMatch(d, mobile)) return "phone_number";
  return "bank_account";
}

// A code of digits alone is an identity number or an account, found as such.
bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

size_t Digits(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

bool ElevenDigitsOrMore(std::string_view s) { return Digits(s) >= 11; }

std::unique_ptr<RE2> Compile(const std::string& re, bool case_sensitive = true) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  auto out = std::make_unique<RE2>(re, o);
  return out;
}

// In the order they are taken: a span an earlier form took is no match of a later one, so an
// e-mail's digits are no phone and an identity number no account.
const std::vector<form>& Forms() {
  static const auto* table = [] {
    auto* t = new std::vector<form>();
    auto add = [&](std::string_view kind, const std::string& re, int group = 0, bool (*valid)(std::string_view) = nullptr,
                   bool case_sensitive = true) {
      t->push_back({kind, Compile(re, case_sensitive), group, valid});
    };
    auto digits = [&](const std::string& re, int group = 0) {
      t->push_back({"bank_account", Compile(re), group, ElevenDigitsOrMore, true});
    };
    add("email", R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
    // 18 digits with a valid birth date, also in the groups people write (6 8 4, 6 4 4 4).
    add("id_number",
        R"(\b\d{6}[ \-]?(?:18|19|20)\d{2}[ \-]?(?:0[1-9]|1[0-2])[ \-]?(?:0[1-9]|[12]\d|3[01])[ \-]?\d{3}[\dXx]\b)");
    add("id_number", R"(\b\d{8}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}\b)");
    add("credit_code", std::string(R"(\b)") + kCreditCode + R"(\b)", 0, HasLetter);
    // Split where its parts end (91330106 MA2H3K7Q5L), or a glyph apart in a text layer.
    add("credit_code", R"(\b[0-9A-HJ-NP-RTUWXY]{2}[ \-]?\d{6}[ \-]?[0-9A-HJ-NP-RTUWXY]{9}[ \-]?[0-9A-HJ-NP-RTUWXY]\b)", 0, HasLetter);
    add("credit_code", R"(\b[0-9A-HJ-NP-RTUWXY](?: [0-9A-HJ-NP-RTUWXY]){17}\b)", 0, HasLetter);
    // A text layer that spaces every digit ("3 1 0 1 0 5 …"), or puts each on a line of its own.
    digits(R"(\b\d(?: \d){10,24}(?: [Xx])?\b)");
    digits(R"(\b\d(?:\n\d){10,24}(?:\n[Xx])?\b)");
    // A long number a table's cell wrapped: its last digits stand alone on the next line.
    digits(R"(\b(\d{12,24}\n\d{1,6})(?:\n|$))", 1);
    // Landlines: the area code in brackets, then with a dash or a space, then bare; an extension
    // (转 8008) goes with them.
    add("phone_number", R"([（(]0\d{2,3}[）)] ?\d{3,4}[ \-]?\d{4}(?: ?(?:转|分机|-) ?\d{1,6})?)");
    add("phone_number", R"((?:\+?86[ \-]?)?\b1[3-9]\d(?:[ \-]?\d{4}){2}\b)");
    // Cards in groups of four (6222 0202 0011 2233 446) before a landline could take three groups.
    add("bank_account", R"(\b\d{4}(?:[ \-]\d{4}){3,5}(?:[ \-]\d{1,4})?\b)");
    add("phone_number", R"(\b0\d{2,3}[ \-]\d{3,4}[ \-]?\d{4}\b(?: ?(?:转|分机) ?\d{1,6})?)");
    add("phone_number", R"(\b0\d{2,3}\d{7,8}\b)");
    add("bank_account", R"(\b\d{12,25}\b)");
    add("license_plate", std::string(kPlateRegions) + R"( ?[A-Z][·・•∙ ]?[A-Z0-9]{4,5}[A-Z0-9挂学警港澳])");
    add("qq_number", R"(QQ(?:号码|号|账号)?[：:]?\s*(\d{5,12})\b)", 1, nullptr, false);
    add("wechat_id", R"(微信(?:号|账号)?[：:]\s*([A-Za-z][A-Za-z0-9_\-]{5,19}))", 1);
    return t;
  }();
  return *table;
}

// The forms read on a text with its spaces, dashes and "+" gone and full-width forms made
// ASCII: a number split any way people split it is one run here.
const std::vector<std::unique_ptr<RE2>>& SqueezedForms() {
  static const auto* table = [] {
    auto* t = new std::vector<std::unique_ptr<RE2>>();
    for (const std::string& re : {
             // identity numbers, 18 and 15 digits
             std::string(R"(\d{6}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dx])"),
             std::string(R"(\b\d{8}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}\b)"),
             // mobiles, with or without the country code; fixed lines with their area code
             std::string(R"(\b(?:86)?1[3-9]\d{9}\b)"),
             std::string(R"((?:\b|\()0\d{2,3}\)?\d{7,8}\b)"),
             std::string(R"(\b)") + kCreditCode + R"(\b)",
             // cards and accounts: any long run of digits
             std::string(R"(\d{12,25})"),
             std::string(R"([a-z0-9._%]+@[a-z0-9.]+\.[a-z]{2,})"),
             std::string(kPlateRegions) + R"([a-z][a-z0-9]{4,5}[a-z0-9挂学警港澳])",
             std::string(R"(qq(?:号码|号|账号)?[：:]?\d{5,12})"),
             // case numbers: with the year in brackets, with the year bare, and without the year
             std::string(R"([(〔\[【](?:19|20)\d{2}[)〕\]】][\p{Han}\d]{2,20}号)"),
             std::string(R"((?:19|20)\d{2}年?\p{Han}{1,3}\d{1,6}\p{Han}{1,4}\d{1,6}号)"),
             std::string(R"(\p{Han}\d{1,6}[民刑行执破赔知商认财司送清强协]\p{Han}{0,3}\d{1,6}号)"),
         }) {
      t->push_back(Compile("(" + re + ")", false));
    }
    return t;
  }();
  return *table;
}

std::string Squeezed(std::string_view text) {
  std::string out = Fold(text);
  std::erase(out, '+');
  return out;
}

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
  return n;
}

// `text` with the full-width forms of ASCII as ASCII ("１３８", "－", "＠", "（" stays) and the
// wide spaces and dashes as " " and "-", each byte's place in `text` kept (and the end's).
struct narrowed {
  std::string text;
  std::vector<size_t> origin;
};

narrowed Narrowed(std::string_view text) {
  narrowed out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    const auto [r, len] = DecodeRune(text, i);
    const size_t n = static_cast<size_t>(std::max(1, len));
    int32_t ascii = -1;
    if (r >= 0xFF01 && r <= 0xFF5E && r != 0xFF08 && r != 0xFF09) ascii = r - 0xFF01 + 0x21;  // not （）
    if (r == 0x3000 || r == 0x00A0 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F) ascii = ' ';
    if ((r >= 0x2010 && r <= 0x2014) || r == 0x2212 || r == 0xFE63) ascii = '-';
    if (ascii >= 0) {
      out.text.push_back(static_cast<char>(ascii));
      out.origin.push_back(i);
    } else {
      for (size_t k = 0; k < n; ++k) out.origin.push_back(i + k);
      out.text.append(text, i, n);
    }
    i += n;
  }
  out.origin.push_back(text.size());
  return out;
}

std::string Mask(std::string_view kind, std::string_view number) {
  std::string digits;
  for (char c : Narrowed(number).text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (kind == "phone_number") {
    std::string own = digits;
    if (own.size() == 13 && own.starts_with("86")) own.erase(0, 2);
    if (own.size() == 11 && own[0] == '1') return own.substr(0, 3) + "****" + own.substr(7);
  }
  if (kind == "license_plate") {
    // The region and the letter of the issuing office: 浙A·****.
    const size_t first = static_cast<size_t>(std::max(1, DecodeRune(number, 0).second));
    const size_t letter = number.find_first_not_of(" ", first);
    if (letter != std::string_view::npos) return std::string(number.substr(0, first)) + number[letter] + "·****";
  }
  std::string out;
  for (size_t i = 0, n = std::min<size_t>(Runes(number), 20); i < n; ++i) out += "█";
  return out;
}

}  // namespace

std::vector<NumberSpan> FindIdentifyingNumbers(std::string_view text) {
  // Read where the full-width forms an input method types stand as their ASCII forms: one
  // reading for the guard, its masks and the copies.
  const narrowed n = Narrowed(text);
  const std::string_view view = n.text;
  std::vector<NumberSpan> taken;
  const re2::StringPiece whole(view.data(), view.size());
  for (const form& f : Forms()) {
    re2::StringPiece groups[2];
    for (size_t pos = 0; pos < view.size() && f.re->Match(whole, pos, view.size(), RE2::UNANCHORED, groups, 2);) {
      const size_t match_end = static_cast<size_t>(groups[0].data() - view.data()) + groups[0].size();
      pos = std::max(match_end, pos + 1);
      const re2::StringPiece g = groups[f.group];
      if (g.data() == nullptr || g.empty()) continue;
      const size_t start = static_cast<size_t>(g.data() - view.data()), end = start + g.size();
      if (f.valid && !f.valid(std::string_view(g.data(), g.size()))) continue;
      const bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const NumberSpan& t) { return t.start < end && start < t.end; });
      if (!overlaps) taken.push_back({start, end, f.classify ? KindOfDigits(view.substr(start, end - start)) : f.kind});
    }
  }
  std::sort(taken.begin(), taken.end(), [](const NumberSpan& a, const NumberSpan& b) { return a.start < b.start; });
  for (NumberSpan& t : taken) {
    t.start = n.origin[t.start];
    t.end = n.origin[t.end];
  }
  return taken;
}

std::string MaskIdentifyingNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const NumberSpan& n : FindIdentifyingNumbers(text)) {
    out.append(text, done, n.start - done);
    out += Mask(n.kind, text.substr(n.start, n.end - n.start));
    done = n.end;
  }
  out.append(text, done);
  return out;
}

bool HoldsIdentifyingNumber(std::string_view text) {
  const std::string unescaped = UndoPercentEscapes(text);
  if (!FindIdentifyingNumbers(unescaped).empty()) return true;
  const std::string squeezed = Squeezed(unescaped);
  for (const auto& p : SqueezedForms()) {
    re2::StringPiece rest(squeezed), match;
    // A date (2023年5月10号) is no case number: look on past it.
    while (RE2::FindAndConsume(&rest, *p, &match)) {
      if (match.find("月") == re2::StringPiece::npos) return true;
    }
  }
  return false;
}

}  // namespace vusk::outbound
