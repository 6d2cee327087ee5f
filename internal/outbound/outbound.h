// What may leave this machine from a case whose redaction is on. One guard serves every way out:
// the research page's and the red team's law lookups, and the engine's tools that talk outside
// (statute search, web fetch, tool servers). It refuses a text that holds one of the case's own
// identifying words (party names, the parties named by the case's name, its case numbers) or
// anything shaped like an identity number, a phone number, a bank account, an e-mail address or
// a case number, in whatever form it is written or encoded.
//
// The same guard rewrites what goes to the model: every request of a process that a redacted
// case owns has the case's words replaced by their pseudonyms and the numbers masked, so turns
// from before redaction, tool results and the system prompt leave only in redacted form.
//
//   outbound::Guard guard({{"张三", "当事人甲"}, {"北京某某科技有限公司", "A公司"}});
//   VUSK_TRY(guard.Check(query));
//   std::string safe = guard.Redact(text);
//   outbound::InstallProcessGuard(std::make_shared<outbound::Guard>(terms));  // tools and requests
//   auto model = outbound::RedactingProvider(client, guard);                 // one client only
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/provider.h"

namespace vusk::outbound {

// What the lawyer (and the model) read when a text is held back. It names no matched text.
inline constexpr std::string_view kRefusedText =
    "本案已开启程序化脱敏：外发内容含有当事人、案号、身份证号、电话或账号等识别信息，已拦截，未发送";

inline constexpr std::string_view kImageWithheld =
    "[图片未发送给模型：本案已开启程序化脱敏，图片中的文字无法脱敏]";

struct Term {
  std::string text;         // as it stands in the case's materials
  std::string replacement;  // its pseudonym in the redacted copies
};

class Guard {
 public:
  // Terms shorter than two characters are dropped: they would match everywhere. Without
  // `numbers` only the terms count: numbers shaped like identifiers are neither refused nor
  // masked (the words of cases other than the process's own).
  explicit Guard(std::vector<Term> terms = {}, bool numbers = true);

  // kRefusedText when `text` holds a term or an identifying number; Ok otherwise. The text is
  // read as written and once more with percent-escapes undone and spaces removed.
  Status Check(std::string_view text) const;
  // The same over a tool's JSON arguments: every string in them, with JSON escapes undone.
  Status CheckArguments(std::string_view json_arguments) const;

  // `text` with every term replaced by its pseudonym (the longest first) and identity numbers,
  // phones, accounts and e-mail addresses masked; case numbers stay unless they are terms.
  std::string Redact(std::string_view text) const;

  const std::vector<Term>& terms() const { return terms_; }

 private:
  bool numbers_ = true;
  std::vector<Term> terms_;       // longest first
  std::vector<std::string> keys_;  // the terms' texts without spaces or dashes, for Check
  std::unordered_map<std::string, std::vector<size_t>> by_first_;  // first character → terms_
};

// Whether `text` holds an identity number, phone, account, e-mail or case number, as people write
// them (groups with spaces or dashes, +86, brackets or none).
bool HoldsIdentifyingNumber(std::string_view text);

// The guard the engine's outside-talking tools obey in this process, and the rewrite of every
// model request; none while no case with redaction on owns the process. Safe from any thread.
// A request of a process a redacted case owns carries no image either: an image's text cannot be
// redacted, so in its place the model reads kImageWithheld.
void InstallProcessGuard(std::shared_ptr<const Guard> guard);
std::shared_ptr<const Guard> ProcessGuard();

// `inner` with every request rewritten by `guard` as the process guard rewrites it, for a process
// that serves many cases at once (the desktop's red team) and so cannot install one guard for all.
std::shared_ptr<provider::Provider> RedactingProvider(std::shared_ptr<provider::Provider> inner,
                                                      std::shared_ptr<const Guard> guard);

}  // namespace vusk::outbound
