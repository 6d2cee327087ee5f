#include "internal/outbound/outbound.h"

#include <mutex>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/netclient/url.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/outbound/request_filter.h"
#include "internal/provider/provider.h"

namespace vusk::outbound {
namespace {

// The forms are read on a text whose spaces and dashes are gone, so "139 1111 2222",
// "+86-139-1111-2222" and "6222 0202 0011 2233 446" are the plain runs of digits they stand for.
const std::vector<std::unique_ptr<RE2>>& Patterns() {
  static const auto* table = [] {
    auto* t = new std::vector<std::unique_ptr<RE2>>();
    RE2::Options o;
    o.set_log_errors(false);
    // Each pattern is one capture group, so every match can be looked at.
    for (const char* re : {
             // identity numbers, 18 and 15 digits
             R"(\d{6}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx])",
             R"(\b\d{8}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}\b)",
             // mobiles, with or without the country code
             R"(\b(?:86)?1[3-9]\d{9}\b)",
             // fixed lines with their area code
             R"(\b0\d{2,3}\d{7,8}\b)",
             // cards and accounts: any long run of digits
             R"(\d{12,25})",
             R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})",
             // case numbers: with the year in brackets, with the year bare, and without the year
             R"([（(〔\[【](?:19|20)\d{2}[）)〕\]】][\p{Han}\d]{2,20}号)",
             R"((?:19|20)\d{2}年?\p{Han}{1,3}\d{1,6}\p{Han}{1,4}\d{1,6}号)",
             R"(\p{Han}\d{1,6}[民刑行执破赔知商认财司送清强协]\p{Han}{0,3}\d{1,6}号)",
         }) {
      t->push_back(std::make_unique<RE2>("(" + std::string(re) + ")", o));
    }
    return t;
  }();
  return *table;
}

bool Dash(int32_t r) { return r == '-' || r == 0xFF0D || r == 0x2010 || r == 0x2011 || r == 0x2012 || r == 0x2013 || r == 0x2014 || r == 0x2212; }
bool Space(int32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == 0x3000 || r == 0xA0 || r == '+'; }

// Spaces, dashes and "+" dropped, full-width digits and letters made ASCII.
std::string Squeezed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    if (n <= 0) n = 1;
    if (Space(r) || Dash(r)) {
      i += static_cast<size_t>(n);
      continue;
    }
    if (r >= 0xFF01 && r <= 0xFF5E && r != 0xFF08 && r != 0xFF09) {
      out.push_back(static_cast<char>(r - 0xFF01 + 0x21));
    } else {
      out.append(text, i, static_cast<size_t>(n));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// Percent-escapes undone until nothing changes (a URL may escape its escapes).
std::string Unescaped(std::string_view text) {
  std::string out(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = netclient::PercentDecode(out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

bool HoldsTerm(std::string_view text, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

void CollectStrings(const json::Value& v, std::string& out) {
  // Joined by a mark that survives the squeeze, so two values never run into one word.
  if (v.is_string()) {
    out += v.get<std::string>();
    out += "，";
  } else if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      out += k;
      out += "，";
      CollectStrings(item, out);
    }
  } else if (v.is_array()) {
    for (const json::Value& item : v) CollectStrings(item, out);
  } else if (v.is_number()) {
    out += v.dump();
    out += "，";
  }
}

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
  return n;
}

// The numbers as written, separators and all, each with the mask the redacted copies use.
std::string MaskNumbers(const std::string& text) {
  struct mask {
    std::unique_ptr<RE2> re;
    bool phone;
  };
  static const auto* masks = [] {
    auto* m = new std::vector<mask>();
    RE2::Options o;
    o.set_log_errors(false);
    auto add = [&](const char* re, bool phone) {
      m->push_back({std::make_unique<RE2>("(" + std::string(re) + ")", o), phone});
    };
    add(R"(\b\d{6}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)", false);
    add(R"(\b\d{4}(?:[ \-]\d{4}){2,5}(?:[ \-]\d{1,4})?\b)", false);
    add(R"(\b\d{12,25}\b)", false);
    add(R"((?:\+?86[ \-]?)?\b1[3-9]\d(?:[ \-]?\d{4}){2}\b)", true);
    add(R"(\b0\d{2,3}-\d{7,8}\b)", false);
    add(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", false);
    return m;
  }();
  std::string out = text;
  for (const mask& m : *masks) {
    std::string next;
    re2::StringPiece rest(out), match;
    const char* done = out.data();
    while (RE2::FindAndConsume(&rest, *m.re, &match)) {
      next.append(done, static_cast<size_t>(match.data() - done));
      std::string digits;
      for (char c : match) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      if (m.phone && digits.size() >= 11) {
        const std::string own = digits.substr(digits.size() - 11);
        next += own.substr(0, 3) + "****" + own.substr(7);
      } else {
        for (size_t i = 0; i < std::min<size_t>(Runes(std::string_view(match.data(), match.size())), 20); ++i) next += "█";
      }
      done = match.data() + match.size();
    }
    if (done == out.data()) continue;
    next.append(done, static_cast<size_t>(out.data() + out.size() - done));
    out = std::move(next);
  }
  return out;
}

void RedactRequest(const Guard& guard, provider::Request& request) {
  std::vector<provider::Message> messages = request.Messages.Get();
  for (provider::Message& m : messages) {
    m.Content = guard.Redact(m.Content);
    m.ReasoningContent = guard.Redact(m.ReasoningContent);
    for (provider::ToolCall& call : m.ToolCalls) call.Arguments = guard.Redact(call.Arguments);
  }
  request.Messages = provider::MessageList(std::move(messages));
}

class Redacting final : public provider::Provider {
 public:
  Redacting(std::shared_ptr<provider::Provider> inner, std::shared_ptr<const Guard> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}
  std::string Name() const override { return inner_->Name(); }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    provider::Request rewritten = request;
    RedactRequest(*guard_, rewritten);
    return inner_->Stream(ctx, rewritten);
  }

 private:
  std::shared_ptr<provider::Provider> inner_;
  std::shared_ptr<const Guard> guard_;
};

std::atomic<std::shared_ptr<const Guard>>& Installed() {
  static std::atomic<std::shared_ptr<const Guard>> guard;
  return guard;
}

// An image's text cannot be redacted: a request of a redacted case's process carries none, and
// says so where each stood.
void WithholdImages(provider::Request& request) {
  std::vector<provider::Message> messages = request.Messages.Get();
  bool changed = false;
  for (provider::Message& m : messages) {
    if (m.Images.empty() && m.ImageAttachments.empty()) continue;
    m.Images.clear();
    m.ImageAttachments.clear();
    if (m.Content.find(kImageWithheld) == std::string::npos) m.Content += (m.Content.empty() ? "" : "\n") + std::string(kImageWithheld);
    changed = true;
  }
  if (changed) request.Messages = provider::MessageList(std::move(messages));
}

// One filter for the process, reading at each request what is installed then: the own case's
// guard, and every other redacted case's words.
void FilterRequest(provider::Request& request) {
  const std::shared_ptr<const Guard> own = Installed().load();
  const std::shared_ptr<const RedactedCases> cases = ProcessRedactedCases();
  if (own) {
    RedactRequest(*own, request);
    WithholdImages(request);
  }
  if (cases && !cases->Words().terms().empty()) RedactRequest(cases->Words(), request);
}

}  // namespace

bool HoldsIdentifyingNumber(std::string_view text) {
  const std::string squeezed = Squeezed(Unescaped(text));
  for (const auto& p : Patterns()) {
    re2::StringPiece rest(squeezed), match;
    // A date (2023年5月10号) is no case number: look on past it.
    while (RE2::FindAndConsume(&rest, *p, &match)) {
      if (match.find("月") == re2::StringPiece::npos) return true;
    }
  }
  return false;
}

Guard::Guard(std::vector<Term> terms, bool numbers) : numbers_(numbers) {
  for (Term& t : terms) {
    std::string key = Squeezed(t.text);
    if (Runes(key) < 2 || std::find(keys_.begin(), keys_.end(), key) != keys_.end()) continue;
    keys_.push_back(std::move(key));
    terms_.push_back(std::move(t));
  }
  // The longest first, so "张三丰" is not cut into a pseudonym and "丰".
  std::stable_sort(terms_.begin(), terms_.end(), [](const Term& a, const Term& b) { return a.text.size() > b.text.size(); });
  for (size_t k = 0; k < terms_.size(); ++k) {
    const std::string& t = terms_[k].text;
    const size_t n = static_cast<size_t>(std::max(1, DecodeRune(t, 0).second));
    by_first_[t.substr(0, n)].push_back(k);
  }
}

Status Guard::Check(std::string_view text) const {
  const std::string squeezed = Squeezed(Unescaped(text));
  if (HoldsTerm(squeezed, keys_) || (numbers_ && HoldsIdentifyingNumber(text))) {
    return Error::New(std::string(kRefusedText));
  }
  return Ok();
}

std::string Guard::Redact(std::string_view text) const {
  // One pass: at each character only the terms that begin with it are tried, longest first.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = static_cast<size_t>(std::max(1, DecodeRune(text, i).second));
    bool replaced = false;
    if (auto it = by_first_.find(std::string(text.substr(i, n))); it != by_first_.end()) {
      for (size_t k : it->second) {
        const Term& t = terms_[k];
        if (text.compare(i, t.text.size(), t.text) == 0) {
          out += t.replacement;
          i += t.text.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out.append(text, i, n);
      i += n;
    }
  }
  return numbers_ ? MaskNumbers(out) : out;
}

Status Guard::CheckArguments(std::string_view json_arguments) const {
  auto parsed = json::Parse(json_arguments);
  if (!parsed.ok()) return Check(json_arguments);
  std::string strings;
  CollectStrings(*parsed, strings);
  return Check(strings);
}

void InstallProcessGuard(std::shared_ptr<const Guard> guard) {
  Installed().store(std::move(guard));
  EnsureRequestFilter();
}

std::shared_ptr<const Guard> ProcessGuard() { return Installed().load(); }

void EnsureRequestFilter() {
  static std::once_flag once;
  std::call_once(once, [] { provider::SetRequestFilter(std::make_shared<const provider::RequestFilter>(FilterRequest)); });
}

std::shared_ptr<provider::Provider> RedactingProvider(std::shared_ptr<provider::Provider> inner,
                                                      std::shared_ptr<const Guard> guard) {
  return std::make_shared<Redacting>(std::move(inner), std::move(guard));
}

}  // namespace vusk::outbound
