// The frozen snapshot of a case's materials, and the checks of an armed analysis request.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_analysis_text.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/cases/case_root.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kParsedFolder = "案件材料/解析结果";

// Compiled once, on first use. The two groups are the mode and a digest of exactly 64 lower-case
// hex digits; upper-case digits or a second blank between the parts do not match.
const RE2& MarkerPattern() {
  static const RE2 re(
      "<!-- halvane-case-analysis mode=(evidence-catalog|timeline|legal-elements|trial-simulation) "
      "snapshot=([a-f0-9]{64}) -->");
  return re;
}

Result<bool> CaseRedactionEnabled(const pinnedCaseMaterialRoot& pinned) {
  return VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings.enabled;
}

// The extension is compared without regard to case: "a.MD" qualifies, while "a.md.bak" and a bare
// ".md" do not, the latter because of its leading dot.
bool QualifiesAsParsedName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && ToLowerASCII(name.substr(dot)) == ".md";
}

// A parsed Markdown file, read below the pinned case folder without following any link; none
// for a regular file too large to freeze.
Result<std::optional<std::string>> ReadParsedMaterial(const pinnedCaseMaterialRoot& pinned, const std::string& name) {
  const Error unsafe = Error::New("解析材料 " + json::QuoteString(name, false) + " 不是可安全读取的普通文件");
  const Error unreadable = Error::New("解析材料 " + json::QuoteString(name, false) + " 读取失败或内容无效");
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // below then refuses it.
  auto fd = fileutil::OpenBeneath(pinned.root(), std::string(kParsedFolder) + "/" + name,
                                  O_RDONLY | O_NONBLOCK | O_CLOEXEC, name);
  if (!fd.ok()) return unsafe;
  struct stat st {};
  // The checks run on the open descriptor, so they describe the very file that is read even if its
  // name is given to another one meanwhile. An empty file is an error here, not a material to
  // skip.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return unsafe;
  // Too large is no error: the empty optional lets the caller name the material as left out and go
  // on. A file of exactly 8388608 bytes is still read.
  if (st.st_size > kMaxCaseAnalysisFileBytes) return std::optional<std::string>();
  // The cap is applied again because the file can grow after fstat.
  auto text = fileutil::ReadAllCapped(fd->get(), kMaxCaseAnalysisFileBytes, name);
  if (!text.ok() || TrimSpace(*text).empty() || !IsValidUtf8(*text)) return unreadable;
  return std::move(*text);
}

// `names` runs parallel to `texts`, or is empty for redacted copies. When `overLimit` is set,
// `texts` is empty and must not be made into a snapshot.
struct frozenTexts {
  std::vector<std::string> texts, names;
  std::vector<CaseAnalysisLeftOut> leftOut;
  bool selected = false;
  std::optional<CaseAnalysisOverLimit> overLimit;
};

constexpr char kNotChosen[] = "未选入本次梳理";

// Lists the completed materials, reduces them to file names in the parsed folder, then reads each
// in sorted order while applying her choice and counting against the limits. A listing entry
// outside the folder or an unreadable file fails the whole preparation; an oversized, unchosen or
// wrongly paged one is only left out.
Result<frozenTexts> ParsedTexts(const CaseAnalysisServices& services, const pinnedCaseMaterialRoot& pinned,
                                const std::string& root) {
  if (!services.listMaterials) return Error::New("案件材料清单不可用");
  completedCaseMaterials materials = VUSK_TRY(services.listMaterials(root));
  frozenTexts out;
  // A material that cannot be read now (its file renamed or removed in the case folder) is
  // named as left out; the others are frozen.
  for (const unavailableCaseMaterial& u : materials.unavailable) {
    out.leftOut.push_back({.name = u.FileName, .reason = u.Message});
  }
  // Each parsed text with the material's own name, the one the case's list shows.
  std::vector<std::pair<std::string, std::string>> names;
  for (const completedCaseMaterial& m : materials.completed) {
    // Only a file directly in the parsed folder is a parsed text of this case. The listing names
    // it below the registered root, which may reach the folder through a link.
    std::string rel = safeCaseRelativePath(root, m.MarkdownPath);
    if (rel.empty()) rel = safeCaseRelativePath(pinned.path(), m.MarkdownPath);
    const std::string name = fileutil::Base(rel);
    // The whole relative path must equal folder plus base name, so a file in a subfolder fails, as
    // does an empty `rel` when neither root contains the path.
    if (rel != std::string(kParsedFolder) + "/" + name) {
      return Error::New("解析材料 " + json::QuoteString(m.FileName, false) + " 不是可安全读取的普通文件");
    }
    names.emplace_back(name, m.FileName.empty() ? name : m.FileName);
  }
  // Sorting makes the M numbers and the digest independent of the listing's order, and puts equal
  // file names side by side, which std::unique needs. Pairs compare by file name and then by shown
  // name, so of duplicates the smallest shown name is kept.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              names.end());
  // What she chose to freeze, when she had to choose: the rest is named as left out.
  const std::vector<CaseAnalysisPick> picks = VUSK_TRY(readCaseAnalysisSelection(pinned));
  out.selected = !picks.empty();
  CaseAnalysisOverLimit over;
  int64_t total = 0;
  for (const auto& [name, shown] : names) {
    if (!QualifiesAsParsedName(name)) continue;
    const std::optional<std::string> text = VUSK_TRY(ReadParsedMaterial(pinned, name));
    if (!text) {
      out.leftOut.push_back({.name = shown, .reason = "单份材料的文字超过 8 MB，无法冻结"});
      continue;
    }
    // The material's own text only: the program's reading line and extracted facts above it
    // are its guesses, not the material.
    const std::string_view body = TrimSpace(caseMaterialMarkdownBody(*text));
    // A file with nothing below the program's own lines is passed over without being named as left
    // out.
    if (body.empty()) continue;
    // Recorded before her choice is applied, so that she can also pick from materials she did not
    // choose last time.
    over.choices.push_back({.name = shown, .bytes = static_cast<int64_t>(body.size()), .pages = caseAnalysisPageCount(body)});
    // Picks refer to the shown name, the same one the choices offer, not to the parsed file's
    // name.
    auto pick = std::find_if(picks.begin(), picks.end(), [&](const CaseAnalysisPick& p) { return p.name == shown; });
    if (out.selected && pick == picks.end()) {
      out.leftOut.push_back({.name = shown, .reason = kNotChosen});
      continue;
    }
    // `from` 0 takes the whole body. Either way `frozen` is a view into `text`, which dies at the
    // end of this pass, so it has to be copied into `out.texts` before then.
    const std::string_view frozen =
        pick != picks.end() && pick->from > 0 ? TrimSpace(caseAnalysisPages(body, pick->from, pick->to)) : body;
    if (frozen.empty()) {
      out.leftOut.push_back({.name = shown, .reason = "所选页不在这份材料中"});
      continue;
    }
    total += static_cast<int64_t>(frozen.size());
    ++over.materials;
    // Once past a limit nothing more is held: only what there is to choose from is gathered.
    if (over.materials > static_cast<int64_t>(kMaxCaseAnalysisSources) || total > kMaxCaseAnalysisTextBytes) {
      // Neither counter ever goes down, so once past a limit each later text that is counted lands
      // here too and the lists stay empty. With two texts of 600000 bytes the second brings the
      // total to 1200000, over 1048576, and drops the first as well.
      out.texts.clear();
      out.names.clear();
      continue;
    }
    out.texts.emplace_back(frozen);
    out.names.push_back(pick != picks.end() ? caseAnalysisPickedName(*pick) : shown);
  }
  // Past the limits she chooses what to freeze (materials, or pages of a scan), told how far over.
  if (over.materials > static_cast<int64_t>(kMaxCaseAnalysisSources) || total > kMaxCaseAnalysisTextBytes) {
    // The total goes on counting after the limit is crossed, so it tells the full size of what
    // would have been frozen. This is a normal result, with `leftOut` filled in, not an error.
    over.bytes = total;
    out.overLimit = std::move(over);
    return out;
  }
  if (out.texts.empty()) {
    return Error::New(out.selected ? "所选材料中没有可用于案件梳理的文字，请重新选择" : "尚无可用于案件梳理的解析材料");
  }
  return out;
}

// Redacted copies come without names, left-out entries or a choice of hers; the saved selection is
// not read here. One blank or invalid copy fails them all, since skipping it would freeze fewer
// copies than the service reported.
Result<frozenTexts> RedactedTexts(const CaseAnalysisServices& services, const std::string& root) {
  if (!services.redactedMaterials) return Error::New("案件脱敏副本当前无法核验");
  caseRedactedWritingMaterials copies = VUSK_TRY(services.redactedMaterials(root));
  if (copies.texts.empty() || static_cast<int64_t>(copies.texts.size()) != copies.fileCount) {
    return Error::New("脱敏快照结构无效，无法建立稳定来源清单");
  }
  frozenTexts out;
  for (const std::string& text : copies.texts) {
    std::string trimmed(TrimSpace(caseMaterialMarkdownBody(text)));
    if (trimmed.empty()) return Error::New("脱敏快照包含空材料");
    if (!IsValidUtf8(trimmed)) return Error::New("脱敏快照结构无效，无法建立稳定来源清单");
    out.texts.push_back(std::move(trimmed));
  }
  return out;
}

// The search resumes behind each match, so overlapping matches are not counted twice. `what` must
// not be empty: an empty one would match at the same place forever.
size_t CountOccurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Padded to three digits: 1 gives M001, 42 gives M042 and 500, the most parsed texts one snapshot
// takes, gives M500.
std::string SourceId(size_t ordinal) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "M%03zu", ordinal);
  return buf;
}

// Without a newline, find returns npos and substr takes the whole text. Trimming also removes the
// carriage return of a CRLF line end.
std::string_view FirstLine(std::string_view text) { return TrimSpace(text.substr(0, text.find('\n'))); }

}  // namespace

Result<bool> caseAnalysisRedactionEnabled(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(root));
  return CaseRedactionEnabled(pinned);
}

json::Value caseAnalysisSourceJSON(const CaseAnalysisMaterialSource& s) {
  return {{"id", s.id}, {"name", s.name}, {"sha256", s.sha256}, {"bytes", s.bytes}, {"redacted", s.redacted}};
}

// Gives one of two shapes. Past the limits there are the figures and the choices but no content,
// sources or digest, so a reader has to look for `overLimit` first.
json::Value preparedCaseAnalysisMaterialsJSON(const PreparedCaseAnalysisMaterials& p) {
  json::Value sources = json::Value::array();
  for (const auto& s : p.sources) sources.push_back(caseAnalysisSourceJSON(s));
  json::Value left = json::Value::array();
  for (const CaseAnalysisLeftOut& l : p.leftOut) left.push_back({{"name", l.name}, {"reason", l.reason}});
  if (p.overLimit) {
    json::Value choices = json::Value::array();
    for (const CaseAnalysisChoice& c : p.overLimit->choices) {
      json::Value row = {{"name", c.name}, {"bytes", c.bytes}};
      if (c.pages > 0) row["pages"] = c.pages;
      // Alone past the text limit: only some of its pages can go.
      if (c.bytes > kMaxCaseAnalysisTextBytes) row["overAlone"] = true;
      choices.push_back(std::move(row));
    }
    return {{"overLimit", {{"materials", p.overLimit->materials}, {"bytes", p.overLimit->bytes},
                           {"maxMaterials", static_cast<int64_t>(kMaxCaseAnalysisSources)},
                           {"maxBytes", kMaxCaseAnalysisTextBytes}}},
            {"choices", std::move(choices)}, {"selected", p.selected},
            {"leftOut", std::move(left)}, {"redactionEnabled", p.redactionEnabled}};
  }
  return {{"content", p.content},   {"sources", sources},
          {"fileCount", p.fileCount}, {"sha256", p.sha256},
          {"redactionEnabled", p.redactionEnabled}, {"leftOut", std::move(left)},
          {"selected", p.selected}};
}

// The bar becomes a blank because it separates the fields of the source heading and of the
// manifest line. Runs of blanks then collapse: " a|b  c " gives "a b c". The result is never empty
// and has at most 200 characters.
std::string safeCaseAnalysisSourceName(std::string_view name) {
  // A file name need not be UTF-8; the manifest and the page's JSON must be.
  std::string spaced(TrimSpace(ToValidUtf8(name)));
  for (char& c : spaced) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|') c = ' ';
  }
  std::vector<std::string> words;
  for (std::string_view w : SplitFields(spaced)) words.emplace_back(w);
  std::string out = Join(words, " ");
  if (out.empty()) return "未命名材料.md";
  return caseAnalysisFirstChars(out, 200);
}

// Each text gets a heading with its number, name and digest, and the numbers follow the order of
// `texts`. The same input therefore gives the same bytes and the same digest, which is what lets
// arming and sending compare a fresh snapshot with an earlier one.
Result<PreparedCaseAnalysisMaterials> buildCaseAnalysisSnapshot(const std::vector<std::string>& texts,
                                                                 const std::vector<std::string>& names, bool redacted) {
  if (texts.empty() || (!names.empty() && names.size() != texts.size())) return Error::New("案件梳理来源清单无效");
  PreparedCaseAnalysisMaterials out;
  for (size_t i = 0; i < texts.size(); ++i) {
    CaseAnalysisMaterialSource s;
    s.id = SourceId(i + 1);
    // A redacted snapshot shows only a running number, even if names were passed in.
    s.name = redacted || names.empty() ? "脱敏材料 " + std::to_string(i + 1) : safeCaseAnalysisSourceName(names[i]);
    // The digest is of the text as passed, while the content holds it trimmed.
    // prepareCaseAnalysisMaterials passes texts already trimmed, so the two agree; another caller
    // has to do the same.
    s.sha256 = Sha256Hex(texts[i]);
    s.bytes = static_cast<int64_t>(texts[i].size());
    s.redacted = redacted;
    if (i > 0) out.content += "\n\n";
    out.content += "===== 来源 " + s.id + " | " + s.name + " | SHA256 " + s.sha256 + " =====\n";
    out.content += TrimSpace(texts[i]);
    out.sources.push_back(std::move(s));
  }
  // Allows 1 MiB for the texts and, on average, 256 bytes of headings and separators per source:
  // 1049344 bytes for three. For redacted copies, which ParsedTexts does not count, this is the
  // size limit in this path, and passing it is an error, not a choice.
  if (out.content.size() > 256 * texts.size() + (size_t{1} << 20)) return Error::New("案件梳理快照超过安全上限");
  // Covers headings as well as texts, so a renamed parsed material or a changed order alters the
  // digest even when no text did.
  out.sha256 = Sha256Hex(out.content);
  out.fileCount = static_cast<int64_t>(out.sources.size());
  out.redactionEnabled = redacted;
  return out;
}

Result<PreparedCaseAnalysisMaterials> prepareCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                   const ownedProjectAccess& access) {
  // The folder stays pinned for the whole preparation. The redaction switch is read through that
  // pin, and ownership is confirmed again before any material is read.
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const bool redacted = VUSK_TRY(CaseRedactionEnabled(pinned));
  VUSK_TRY(revalidateOwnedProject(*services.session, access));
  frozenTexts frozen = redacted ? VUSK_TRY(RedactedTexts(services, access.Root))
                                : VUSK_TRY(ParsedTexts(services, pinned, access.Root));
  PreparedCaseAnalysisMaterials prepared;
  if (frozen.overLimit) {
    prepared.overLimit = std::move(frozen.overLimit);
    prepared.redactionEnabled = redacted;
  } else {
    prepared = VUSK_TRY(buildCaseAnalysisSnapshot(frozen.texts, frozen.names, redacted));
  }
  // Set after the branch because buildCaseAnalysisSnapshot returns a fresh struct, which would
  // overwrite them.
  prepared.leftOut = std::move(frozen.leftOut);
  prepared.selected = frozen.selected;
  // Reading takes time, so the folder's path and her ownership are checked once more. If either
  // changed meanwhile, the result is dropped and an error returned.
  VUSK_TRY(pinned.validateCurrentPath());
  VUSK_TRY(revalidateOwnedProject(*services.session, access));
  return prepared;
}

Result<PreparedCaseAnalysisMaterials> PrepareCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                   const std::string& root) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(*services.session, root));
  return prepareCaseAnalysisMaterials(services, access);
}

Result<PreparedCaseAnalysisMaterials> frozenCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                  const ownedProjectAccess& access) {
  PreparedCaseAnalysisMaterials prepared = VUSK_TRY(prepareCaseAnalysisMaterials(services, access));
  // Only preparing may answer with choices. Here no digest exists past the limits, so there would
  // be nothing to compare a request with.
  if (prepared.overLimit) return Error::New("所选材料超过案件梳理一次可冻结的上限，请在案件梳理中选择本次冻结的材料");
  return prepared;
}

Result<PreparedCaseAnalysisMaterials> FrozenCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                  const std::string& root) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(*services.session, root));
  return frozenCaseAnalysisMaterials(services, access);
}

std::string caseAnalysisMarkerLine(std::string_view mode, std::string_view digest) {
  return "<!-- halvane-case-analysis mode=" + std::string(mode) + " snapshot=" + std::string(digest) + " -->";
}

// Blanks around the marker are tolerated here, whereas caseAnalysisMarkersIn demands that it start
// its line.
std::optional<caseAnalysisMarker> caseAnalysisMarkerOfLine(std::string_view line) {
  caseAnalysisMarker m;
  if (!RE2::FullMatch(TrimSpace(line), MarkerPattern(), &m.mode, &m.digest)) return std::nullopt;
  return m;
}

std::vector<caseAnalysisMarker> caseAnalysisMarkersIn(std::string_view text) {
  // A marker fills its line from the first character; only ASCII blanks may follow it.
  std::vector<caseAnalysisMarker> out;
  // `end` is the next newline or the end of the text, and `start` moves one past it. The loop thus
  // ends after the last line, with or without a final newline, and an empty text gets one harmless
  // pass.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::string_view(" \t\f\r").find(line.back()) != std::string_view::npos) line.remove_suffix(1);
    caseAnalysisMarker m;
    // The test of the first character spares ordinary lines the pattern match and refuses an
    // indented marker.
    if (line.starts_with('<') && RE2::FullMatch(line, MarkerPattern(), &m.mode, &m.digest)) out.push_back(std::move(m));
    start = end + 1;
  }
  return out;
}

// Freezes the materials anew and holds the request against that snapshot, not against anything the
// page reports about its own. The digest's form is checked first because it costs nothing, before
// ownership and the reading of files.
Result<caseAnalysisArmedRequest> checkCaseAnalysisRequest(const CaseAnalysisServices& services,
                                                          const std::string& root, bool redaction_enabled,
                                                          const std::string& snapshot_digest,
                                                          const std::string& request) {
  if (!caseAnalysisLowerHex64(TrimSpace(snapshot_digest))) return Error::New("案件梳理快照校验值无效");
  caseAnalysisArmedRequest armed{.access = VUSK_TRY(requireOwnedProject(*services.session, root))};
  const PreparedCaseAnalysisMaterials prepared = VUSK_TRY(frozenCaseAnalysisMaterials(services, armed.access));
  // The switch is compared as well as the digest, so a request prepared under the other redaction
  // setting is refused on that ground alone.
  if (prepared.redactionEnabled != redaction_enabled || !caseAnalysisSameDigest(prepared.sha256, snapshot_digest)) {
    return Error::New("案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  }
  // Counted in characters, not bytes; exactly 1548576 still passes.
  if (TrimSpace(request).empty() || caseAnalysisCharCount(request) > kMaxCaseAnalysisRequestChars) {
    return Error::New("案件梳理请求为空或超过安全上限");
  }
  const std::string_view first = FirstLine(request);
  auto marker = caseAnalysisMarkerOfLine(first);
  if (!marker || !caseAnalysisSameDigest(marker->digest, prepared.sha256)) {
    return Error::New("案件梳理请求与冻结快照标记不匹配");
  }
  // The line is rebuilt from the mode it names and the fresh digest and must match byte for byte.
  if (first != caseAnalysisMarkerLine(marker->mode, prepared.sha256)) {
    return Error::New("案件梳理请求必须以冻结快照标记作为第一行");
  }
  // None means the materials were altered or cut short in the request; two would leave it unclear
  // which copy the manifest describes.
  if (CountOccurrences(request, prepared.content) != 1) {
    return Error::New("案件梳理请求未完整包含唯一的冻结材料正文");
  }
  // The count above guarantees that find succeeds. The manifest is looked for only ahead of the
  // materials, so a line inside a material that looks like "- M001 | … | SHA256 …" neither stands
  // in for an entry nor counts as a duplicate.
  const std::string_view before = std::string_view(request).substr(0, request.find(prepared.content));
  for (const CaseAnalysisMaterialSource& s : prepared.sources) {
    if (CountOccurrences(before, "- " + s.id + " | " + s.name + " | SHA256 " + s.sha256) != 1) {
      return Error::New("案件梳理请求的冻结来源清单不完整");
    }
  }
  armed.redactionEnabled = prepared.redactionEnabled;
  armed.snapshotSHA256 = prepared.sha256;
  // Taken over the request exactly as given, without trimming. The submission hashes its text the
  // same way, so even an added newline at the end is refused there.
  armed.promptSHA256 = Sha256Hex(request);
  armed.content = prepared.content;
  VUSK_TRY(revalidateOwnedProject(*services.session, armed.access));
  return armed;
}

// Repeats the freeze, since materials or settings may have changed since arming. The body and
// manifest are not searched again: the prompt digest already ties the text to the request that
// passed those checks.
Status checkCaseAnalysisSubmission(const CaseAnalysisServices& services, const std::string& root,
                                   bool redaction_enabled, const std::string& snapshot_digest,
                                   const std::string& prompt_digest, const std::string& text,
                                   std::string* content) {
  auto fresh = FrozenCaseAnalysisMaterials(services, root);
  if (!fresh.ok()) return Error::Wrap("发送前重新核验案件梳理材料", std::move(fresh).error());
  if (fresh->redactionEnabled != redaction_enabled || !caseAnalysisSameDigest(fresh->sha256, snapshot_digest)) {
    return Error::New("案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  }
  if (!caseAnalysisSameDigest(Sha256Hex(text), prompt_digest)) {
    return Error::New("案件梳理请求已被修改，请回到案件梳理面板重新准备");
  }
  auto marker = caseAnalysisMarkerOfLine(FirstLine(text));
  if (!marker || !caseAnalysisSameDigest(marker->digest, snapshot_digest)) {
    return Error::New("案件梳理请求的快照标记已缺失或变化，请重新准备案件梳理");
  }
  // Written only after every check has passed; on an error the caller's string keeps its old
  // value.
  if (content) *content = std::move(fresh->content);
  return Ok();
}

}  // namespace vusk::desktop
