// What may leave this machine from a case whose redaction is on. One guard serves every way out:
// the research page's and the red team's law lookups, and the engine's tools that talk outside
// (statute search, web fetch, tool servers). It refuses a text that holds one of the case's own
// identifying words (every name of its parties, their identifiers, the parties named by the
// case's name, its case numbers) or anything shaped like an identity number, a phone number, a
// 统一社会信用代码, a bank account, an e-mail address, a plate or a case number, in whatever form
// it is written or encoded.
//
// The same guard rewrites what goes to the model: every request of a process that a redacted
// case owns has the case's words replaced by their pseudonyms and the numbers masked, so turns
// from before redaction, tool results and the system prompt leave only in redacted form. Both
// directions read a word in one form (fold.h): what is refused outward is replaced inward.
//
// What the model was shown it names back: a path it builds from a pseudonymised listing
// ("当事人甲身份证.txt") is restored to the file on disk before a tool opens it.
//
//   outbound::Guard guard({{"张三", "当事人甲"}, {"北京某某科技有限公司", "A公司"}});
//   VUSK_TRY(guard.Check(query));
//   std::string safe = guard.Redact(text);
//   std::string args = VUSK_TRY(guard.RestorePathArguments(call.Arguments, exists));
//   outbound::InstallProcessGuard(std::make_shared<outbound::Guard>(terms));  // tools and requests
//   auto model = outbound::RedactingProvider(client, guard);                 // one client only
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/outbound/fold.h"
#include "internal/outbound/numbers.h"
#include "internal/provider/provider.h"

namespace vusk::outbound {

// What the lawyer (and the model) read when a text is held back. It names no matched text.
inline constexpr std::string_view kRefusedText =
    "本案已开启程序化脱敏：外发内容含有当事人、案号、身份证号、电话或账号等识别信息，已拦截，未发送";

// What the model is told when a path it named cannot be mapped back to one file.
inline constexpr std::string_view kAmbiguousPathText =
    "路径中的化名对应本案多个不同的文件或名称，无法确定要打开哪一个；请先列出所在目录，再按列出的名称操作";

// What the model is told when a write of a redacted case would have to match or would leave a
// mask where the file holds the true number.
inline constexpr std::string_view kMaskedOldText =
    "要替换的原文含有脱敏后的号码或案号（如 138****2093、███），文件里没有这样的文字；请只选取不含这些号码的一段原文";
inline constexpr std::string_view kMaskedWholeWrite =
    "这个文件中的号码是以脱敏形式显示给你的，整篇写回会把真实号码换成脱敏符号；请改用 edit_file 只修改需要改动的文字";

inline constexpr std::string_view kImageWithheld =
    "[图片未发送给模型：本案已开启程序化脱敏，图片中的文字无法脱敏]";

struct Term {
  std::string text;         // as it stands in the case's materials
  std::string replacement;  // its pseudonym in the redacted copies
};

// Whether a path exists, as the tool that opens it resolves it (relative to its working folder).
using PathExists = std::function<bool(const std::string& path)>;

class Guard {
 public:
  // Terms shorter than two characters (once folded) are dropped: they would match everywhere.
  // Of the terms that share a replacement, the first is the name a new file is given. Without
  // `numbers` only the terms count: numbers shaped like identifiers are neither refused nor
  // masked (the words of cases other than the process's own).
  explicit Guard(std::vector<Term> terms = {}, bool numbers = true);

  // kRefusedText when `text` holds a term or an identifying number; Ok otherwise. The text is
  // read folded, as written and once more with percent-escapes undone.
  Status Check(std::string_view text) const;
  // The same over a tool's JSON arguments: every string in them, with JSON escapes undone.
  Status CheckArguments(std::string_view json_arguments) const;

  // `text` with every term replaced by its pseudonym (the longest first, in whatever form it
  // stands: spaced, wrapped, full-width) and the identifying numbers masked; case numbers stay
  // unless they are terms.
  std::string Redact(std::string_view text) const;
  // The same over a tool call's JSON arguments: every string redacted, the JSON written again.
  std::string RedactArguments(std::string_view json_arguments) const;

  // The originals a pseudonym stands for, the name a new file gets first; none for a mask
  // ("138****2093", "███", "[案号已脱敏]"), which stands for too much, or a text that is none.
  std::vector<std::string> OriginalsOf(std::string_view replacement) const;
  // `path` with the pseudonyms it holds put back, folder by folder: of the ways to put them
  // back (and the path as written), the one that exists; for a path that does not exist yet,
  // each pseudonym's first original. kAmbiguousPathText when two of them exist.
  Result<std::string> RestorePath(std::string_view path, const PathExists& exists) const;
  // Every path argument of a tool call restored so: the strings of keys named "path", "file",
  // "dir", "directory", "folder", "root", "cwd" or ending in "_path", "_file", "_dir" (and lists
  // of them under "paths", "files"). Arguments that are no JSON object come back unchanged.
  Result<std::string> RestorePathArguments(std::string_view json_arguments, const PathExists& exists) const;

  // What the model writes in the names it was shown, in the names that are true: each pseudonym
  // put back as its first original ("当事人甲" → "林晓燕"); masks stay as they are.
  std::string RestoreText(std::string_view text) const;
  // The same for a text to be found in `within` (an edit's old text, in the file it edits): of
  // the ways to put its pseudonyms back, one that stands there; RestoreText's when none does.
  std::string RestoreFound(std::string_view text, std::string_view within) const;
  // Whether `text` holds a mask this guard writes ("139****5678", "███", "[案号已脱敏]"), which
  // no text on disk matches and nothing can put back.
  bool HoldsMask(std::string_view text) const;

  const std::vector<Term>& terms() const { return terms_; }

 private:
  // `text` cut where a restorable pseudonym stands: plain runs (no originals) and pseudonyms.
  struct Piece {
    std::string text;
    const std::vector<std::string>* originals = nullptr;
  };
  std::vector<Piece> Pieces(std::string_view text) const;
  std::string RedactEscapes(std::string_view text) const;
  std::vector<std::string> Spellings(std::string_view path_component) const;
  bool numbers_ = true;

  std::vector<Term> terms_;        // longest first
  std::vector<std::string> keys_;  // the terms' folded texts, by the index of terms_
  std::unordered_map<int32_t, std::vector<size_t>> by_first_;  // first folded rune → terms_
  // replacement → its originals, in the order the terms were given
  std::unordered_map<std::string, std::vector<std::string>> originals_;
  std::vector<std::string> replacements_;  // the restorable replacements, longest first
};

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
