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

void CollectStrings(const json::Value& v, std::string& out) {
  // Joined by a mark that survives the fold, so two values never run into one word.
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

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
  return n;
}

// A pseudonym can be put back; a mask ("139****5678", "███") or "[案号已脱敏]" stands for too much.
bool RestorableReplacement(std::string_view r) {
  return !r.empty() && r.find("█") == std::string_view::npos && r.find('*') == std::string_view::npos &&
         r.find('[') == std::string_view::npos;
}

void RedactStrings(const Guard& guard, json::Value& v) {
  if (v.is_string()) {
    v = guard.Redact(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) RedactStrings(guard, item);
  }
}

void RedactRequest(const Guard& guard, provider::Request& request) {
  std::vector<provider::Message> messages = request.Messages.Get();
  for (provider::Message& m : messages) {
    m.Content = guard.Redact(m.Content);
    m.ReasoningContent = guard.Redact(m.ReasoningContent);
    for (provider::ToolCall& call : m.ToolCalls) call.Arguments = guard.RedactArguments(call.Arguments);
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

Guard::Guard(std::vector<Term> terms, bool numbers) : numbers_(numbers) {
  for (Term& t : terms) {
    std::string key = Fold(t.text);
    if (Runes(key) < 2) continue;
    std::vector<std::string>& originals = originals_[t.replacement];
    if (std::find(originals.begin(), originals.end(), t.text) == originals.end()) originals.push_back(t.text);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) continue;
    keys_.push_back(std::move(key));
    terms_.push_back(std::move(t));
  }
  // The longest first, so "张三丰" is not cut into a pseudonym and "丰".
  std::vector<size_t> order(terms_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys_[a].size() > keys_[b].size(); });
  std::vector<Term> sorted_terms;
  std::vector<std::string> sorted_keys;
  for (size_t i : order) {
    sorted_terms.push_back(std::move(terms_[i]));
    sorted_keys.push_back(std::move(keys_[i]));
  }
  terms_ = std::move(sorted_terms);
  keys_ = std::move(sorted_keys);
  for (size_t k = 0; k < keys_.size(); ++k) by_first_[DecodeRune(keys_[k], 0).first].push_back(k);
  for (const auto& [replacement, originals] : originals_) {
    if (RestorableReplacement(replacement)) replacements_.push_back(replacement);
  }
  std::sort(replacements_.begin(), replacements_.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
}

Status Guard::Check(std::string_view text) const {
  const std::string unescaped = UndoPercentEscapes(text);
  const std::string as_written(text);
  for (const std::string* form : {&as_written, &unescaped}) {
    const std::string folded = Fold(*form);
    for (const std::string& key : keys_) {
      if (folded.find(key) != std::string::npos) return Error::New(std::string(kRefusedText));
    }
  }
  if (numbers_ && HoldsIdentifyingNumber(text)) return Error::New(std::string(kRefusedText));
  return Ok();
}

// A name written in a link's escapes ("q=%E5%91%A8%E5%9B%BD%E6%A0%8B", as a browser copies a
// search) says the name to whoever reads it: each run of escapes is read as what it says, and
// where the guard would change that, it stands escaped in its redacted form.
std::string Guard::RedactEscapes(std::string_view text) const {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A run of escapes, also escaped twice ("%25E6%259E…"): '%' and hex digits from a '%' on.
    size_t end = i;
    size_t escapes = 0;
    if (text[i] == '%') {
      while (end < text.size() && (text[end] == '%' || Hex(text[end]))) escapes += text[end++] == '%';
    }
    if (escapes >= 2) {
      const std::string_view run = text.substr(i, end - i);
      const std::string said = UndoPercentEscapes(run);
      if (IsValidUtf8(said)) {
        const std::string redacted = Redact(said);
        out += redacted == said ? std::string(run) : netclient::PercentEncode(redacted);
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string Guard::Redact(std::string_view given) const {
  const std::string escapes_read = RedactEscapes(given);
  const std::string_view text = escapes_read;
  // One pass: at each character only the terms whose folded form begins with it are tried,
  // longest first; a term matches across the spaces, breaks and marks the fold passes over.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [r, len] = DecodeRune(text, i);
    const size_t n = static_cast<size_t>(std::max(1, len));
    const std::optional<int32_t> folded = r < 0 ? std::nullopt : FoldRune(r);
    bool replaced = false;
    if (folded) {
      if (auto it = by_first_.find(*folded); it != by_first_.end()) {
        for (size_t k : it->second) {
          if (const size_t end = FoldedMatch(text, i, keys_[k]); end > i) {
            out += terms_[k].replacement;
            i = end;
            replaced = true;
            break;
          }
        }
      }
    }
    if (!replaced) {
      out.append(text, i, n);
      i += n;
    }
  }
  return numbers_ ? MaskIdentifyingNumbers(out) : out;
}

std::string Guard::RedactArguments(std::string_view json_arguments) const {
  auto parsed = json::Parse(json_arguments);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_array())) return Redact(json_arguments);
  json::Value v = std::move(*parsed);
  RedactStrings(*this, v);
  auto written = json::Write(v);
  return written.ok() ? *written : Redact(json_arguments);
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
