// A material whose raw file the lawyer renamed, removed or changed in the case folder: bound to
// its renamed file again (its derived files written under the new name, then the old ones
// dropped), or removed (its derived files and redacted copies dropped, the raw file, when there,
// left as she left it). Both are recorded in the case's register of removed materials, which
// whoever keeps a material's text elsewhere (a bundle, a quotation) reads to leave it out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "desktop/cases/case_private_json.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// 4 << 20 is 4,194,304 bytes. The same limit is handed to the read and the write of the register,
// so raise both together by changing it here.
constexpr int64_t kMaxRegisterBytes = 4 << 20;
constexpr size_t kMaxRegisterEntries = 5000;
constexpr uint64_t kMaxRedactionReportBytes = 1 << 20;
constexpr size_t kMaxRedactedEntries = 25000;
constexpr std::string_view kCopiesFolder = "案件材料/脱敏副本";

// The register's writers, one at a time in the program.
std::mutex& RegisterMu() {
  static std::mutex mu;
  return mu;
}

// Looks the name up in a fresh listing and returns a copy of its unavailable entry. Unavailable
// materials are searched first. A usable material gets its own error, so neither removal nor
// relinking can start on one.
Result<unavailableCaseMaterial> FindUnavailable(const Context& ctx, const caseMaterialStore& store,
                                                std::string_view name) {
  const completedCaseMaterials listed = VUSK_TRY(listCompletedCaseMaterials(ctx, store.casePath, false));
  for (const unavailableCaseMaterial& u : listed.unavailable) {
    if (u.FileName == name) return u;
  }
  for (const completedCaseMaterial& m : listed.completed) {
    if (m.FileName == name) return Error::New("材料“" + m.FileName + "”可以正常使用，无需处理");
  }
  return Error::New("案件中没有这份材料，请刷新后再试");
}

// Asks authorize() and checks the pinned folder before each single unlink, so a refusal between
// two files stops the caller's loop there.
Status RemoveParsed(const caseMaterialStore& store, const std::string& name) {
  VUSK_TRY(store.hooks.authorize());
  VUSK_TRY(verifyPinnedDirectory(&store, store.parsed, "解析结果目录"));
  // A file already gone counts as removed, so a removal that stopped half-way can be run over the
  // same names again.
  if (::unlinkat(store.parsed.root.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fileutil::OsError("remove", name, errno);
  }
  return Ok();
}

// The derived files of `n`, the semantic record first: once it is gone `n` is no material, so a
// stop half-way leaves files the listing names as unfinished, never a material with parts missing.
Status RemoveDerived(const caseMaterialStore& store, const std::string& n) {
  for (const std::string& name : {n + ".semantic.json", n + ".md", n + ".processing.json"}) {
    VUSK_TRY(RemoveParsed(store, name));
  }
  return syncCaseMaterialDirectory(store.parsed.root.get(), "解析结果", store.hooks);
}

// The redacted copies made from `n`'s Markdown copy, known by their reports' source document.
Result<int64_t> DropRedactedCopies(const caseMaterialStore& store, const std::string& n) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(store.casePath));
  auto dir = fileutil::OpenBeneath(pinned.root(), std::string(kCopiesFolder), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                   std::string(kCopiesFolder));
  if (!dir.ok()) {
    // A case without the copies folder has no copies to drop: that is a count of 0, not an error.
    if (fileutil::ErrnoOf(dir.error()) == ENOENT) return 0;
    return Error::New("脱敏副本目录不可安全读取");
  }
  const std::vector<std::string> entries = VUSK_TRY(readCaseMaterialRootDirectory(dir->get()));
  if (entries.size() > kMaxRedactedEntries) return Error::New("脱敏副本数量超过安全上限");
  std::lock_guard lock(caseRedactionApplyMu());
  int64_t dropped = 0;
  for (const std::string& report : entries) {
    // The suffix is matched without regard to ASCII case, so "x.REDACTION.JSON" is read too, while
    // names starting with a dot are passed over.
    if (report.starts_with(".") || !ToLowerASCII(report).ends_with(".redaction.json")) continue;
    auto bytes = readCaseMaterialRootFile(dir->get(), report, kMaxRedactionReportBytes);
    if (!bytes.ok()) continue;
    auto parsed = json::Parse(*bytes);
    // A report without sourceDocument yields null here, which equals no string, so it is skipped.
    // For the material “催告函.txt” only a report naming “催告函.txt.md” matches.
    if (!parsed.ok() || !parsed->is_object() || parsed->value("sourceDocument", json::Value()) != n + ".md") continue;
    const json::Value output = parsed->value("outputFile", json::Value());
    VUSK_TRY(store.hooks.authorize());
    removeCaseRedactionPublishedPair(pinned, std::string(kCopiesFolder) + "/" + (output.is_string() ? output.get<std::string>() : ""),
                                     std::string(kCopiesFolder) + "/" + report);
    // Counts matching reports, not files: a copy and its report are two files in the folder but
    // one in the message.
    ++dropped;
  }
  return dropped;
}

// Appends one entry by reading the whole register, adding to it and writing it all back. A
// register that cannot be read or is invalid ends the call before anything is written over it.
Status Record(const caseMaterialStore& store, removedCaseMaterial entry) {
  // Held from the read to the write: two calls that both read the same list would otherwise each
  // write it back with only their own entry added.
  std::lock_guard lock(RegisterMu());
  std::vector<removedCaseMaterial> all = VUSK_TRY(listRemovedCaseMaterials(store.casePath));
  all.push_back(std::move(entry));
  // The oldest go first once the register is full; what a bundle of today holds is recent.
  if (all.size() > kMaxRegisterEntries) all.erase(all.begin(), all.end() - kMaxRegisterEntries);
  json::Value rows = json::Value::array();
  for (const removedCaseMaterial& r : all) {
    json::Value row = {{"fileName", r.fileName}, {"rawSha256", r.rawSha256}, {"removedAt", r.removedAt}};
    // Empty optional values are left out of the row, so a reader must accept rows without
    // markdownSha256 or relinkedTo.
    if (!r.markdownSha256.empty()) row["markdownSha256"] = r.markdownSha256;
    if (!r.relinkedTo.empty()) row["relinkedTo"] = r.relinkedTo;
    rows.push_back(std::move(row));
  }
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(store.casePath));
  VUSK_TRY(store.hooks.authorize());
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料/领域数据"));
  // The version and every key written here must be ones listRemovedCaseMaterials accepts: it
  // refuses unknown keys, so a new field has to be added there as well.
  return writeCasePrivateJSONPinned(pinned, kRemovedCaseMaterialsFile, kMaxRegisterBytes,
                                    json::Value{{"version", 1}, {"materials", std::move(rows)}});
}

Result<std::string> ReadParsed(const caseMaterialStore& store, const std::string& name, uint64_t max) {
  return readCaseMaterialRootFile(store.parsed.root.get(), name, max);
}

// True unless the system says plainly that the name is absent: any other error counts as taken. A
// symbolic link counts by itself, even when its target is gone.
bool Exists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Adds the sentence about redacted copies only when some were dropped; with 0 copies the text
// comes back unchanged.
std::string Said(std::string_view text, int64_t copies) {
  return std::string(text) + (copies > 0 ? "；原有的 " + std::to_string(copies) + " 份脱敏副本已删除，需要时请重新生成" : "");
}

}  // namespace

// Returns the entries in file order, oldest first. Record calls this before the first register is
// written, so a case without one has to give an empty list rather than an error.
Result<std::vector<removedCaseMaterial>> listRemovedCaseMaterials(const std::string& case_path) {
  std::vector<removedCaseMaterial> out;
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(case_path));
  VUSK_TRY(readCasePrivateJSONPinned(pinned, kRemovedCaseMaterialsFile, kMaxRegisterBytes, [&](const json::Value& v) -> Status {
    VUSK_TRY(json::CheckKnownKeys(v, {"version", "materials"}, "removed materials"));
    if (v.value("version", json::Value()) != 1 || !v.contains("materials") || !v["materials"].is_array()) {
      return Error::New("已移除材料记录无效");
    }
    for (const json::Value& row : v["materials"]) {
      VUSK_TRY(json::CheckKnownKeys(row, {"fileName", "rawSha256", "markdownSha256", "removedAt", "relinkedTo"}, "removed"));
      removedCaseMaterial r;
      VUSK_TRY(caseMaterialTakeString(row, "fileName", r.fileName));
      VUSK_TRY(caseMaterialTakeString(row, "rawSha256", r.rawSha256));
      VUSK_TRY(caseMaterialTakeString(row, "markdownSha256", r.markdownSha256));
      VUSK_TRY(caseMaterialTakeString(row, "removedAt", r.removedAt));
      VUSK_TRY(caseMaterialTakeString(row, "relinkedTo", r.relinkedTo));
      // One invalid name fails the whole list, and with it the next Record, rather than being
      // dropped silently from the register.
      if (!validCompletedCaseMaterialName(r.fileName)) return Error::New("已移除材料记录无效");
      out.push_back(std::move(r));
    }
    return Ok();
  }));
  return out;
}

Result<caseMaterialChangeOutcome> removeUnavailableCaseMaterialStore(const Context& ctx, caseMaterialStore& store,
                                                                    std::string_view name) {
  const unavailableCaseMaterial u = VUSK_TRY(FindUnavailable(ctx, store, name));
  // Only these three kinds stand for a material that was imported and then lost its raw file or
  // had it altered. A stray file or an unfinished import is refused before anything is deleted.
  if (u.Kind != kMaterialMissing && u.Kind != kMaterialRenamed && u.Kind != kMaterialChanged) {
    return Error::New(u.Kind == kMaterialNotImported ? "这个文件不是导入的材料，程序不会删除它"
                                                     : "这份材料的导入尚未完成，请先处理材料页上的恢复提示");
  }
  const std::string& n = u.FileName;
  removedCaseMaterial entry{.fileName = n, .rawSha256 = u.RawSHA256, .removedAt = caseMaterialLocalTime()};
  // The digest has to be taken before RemoveDerived deletes the Markdown. If the Markdown cannot
  // be read, the removal goes on and the entry is recorded without it.
  if (auto md = ReadParsed(store, n + ".md", kMaxCaseMaterialMarkdownBytes); md.ok()) entry.markdownSha256 = Sha256Hex(*md);
  VUSK_TRY(RemoveDerived(store, n));
  const int64_t copies = VUSK_TRY(DropRedactedCopies(store, n));
  VUSK_TRY(Record(store, std::move(entry)));
  // Only chooses the wording: the raw file is not touched on any path here. An edited file is
  // still under its name, a renamed one is not.
  const bool raw_left = Exists(store.raw.root.get(), n);
  return caseMaterialChangeOutcome{
      .fileName = n,
      .message = Said("已移除“" + n + "”：它的解析结果已删除" + (raw_left ? "，原始材料中的文件保留未动" : ""), copies)};
}

Result<caseMaterialChangeOutcome> relinkRenamedCaseMaterialStore(const Context& ctx, caseMaterialStore& store,
                                                                std::string_view name) {
  const unavailableCaseMaterial u = VUSK_TRY(FindUnavailable(ctx, store, name));
  // RenamedTo becomes part of the new derived files' names, so it must pass the same name check as
  // a material's own name.
  if (u.Kind != kMaterialRenamed || !validCompletedCaseMaterialName(u.RenamedTo)) {
    return Error::New("没有找到这份材料改名后的原件，无法重新关联");
  }
  const std::string& n = u.FileName;
  const std::string& to = u.RenamedTo;
  const int parsed = store.parsed.root.get();
  // Looked at before anything is read or written, so a taken name is refused with a clear message
  // and nothing to undo.
  for (const std::string& taken : {to + ".md", to + ".semantic.json", to + ".processing.json"}) {
    if (Exists(parsed, taken)) return Error::New("已有名为“" + to + "”的材料记录，无法重新关联");
  }
  const Error damaged = Error::New("这份材料的解析结果已损坏，无法重新关联，请移除后重新导入");
  const std::string semantic_bytes = VUSK_TRY(ReadParsed(store, n + ".semantic.json", kMaxCaseMaterialSemanticBytes));
  const std::string markdown = VUSK_TRY(ReadParsed(store, n + ".md", kMaxCaseMaterialMarkdownBytes));
  const std::string report_bytes = VUSK_TRY(ReadParsed(store, n + ".processing.json", kMaxCaseMaterialReportBytes));
  auto semantic = decodeCaseMaterialJSON(semantic_bytes, "JSON 包含尾随数据");
  auto report = decodeCaseMaterialJSON(report_bytes, "JSON 包含尾随数据");
  if (!semantic.ok() || !report.ok() || !semantic->contains("commit") || !(*semantic)["commit"].is_object()) return damaged;
  // A reference into the semantic record: what is set through it below is part of the record when
  // that is marshalled.
  json::Value& commit = (*semantic)["commit"];
  // A missing or non-string value reads as "", which cannot equal a computed digest, so such a
  // record ends as damaged.
  auto field = [&](const char* key) { return commit.value(key, json::Value()).is_string() ? commit[key].get<std::string>() : ""; };
  // The Markdown and the report must still match the digests in the commit, and the commit must
  // name the raw content the listing reported. Otherwise the new digests below would vouch for
  // altered files.
  if (ToLowerASCII(field("markdownSha256")) != Sha256Hex(markdown) ||
      ToLowerASCII(field("reportSha256")) != Sha256Hex(report_bytes) || ToLowerASCII(field("rawSha256")) != u.RawSHA256) {
    return damaged;
  }
  // The file under its new name is still the one imported.
  openedCaseMaterialFile raw = VUSK_TRY(openCaseMaterialRegularFile(store.raw.root.get(), to, kMaxCaseMaterialSourceBytes, false));
  // Hashed again from the opened file, since it may have been edited after the listing matched it.
  if (VUSK_TRY(hashCaseMaterialFile(raw.fd.get(), kMaxCaseMaterialSourceBytes)) != u.RawSHA256) {
    return Error::New("改名后的原件内容已变化，无法重新关联");
  }

  // The copy's title names the file; everything else of it is the material's own.
  const std::string title = "# " + n + "\n";
  // Only an exact first line is replaced: “# 催告函.txt” becomes “# 催告函（已送达）.txt”. A copy that starts
  // otherwise is kept byte for byte.
  const std::string moved_markdown = markdown.starts_with(title) ? "# " + to + "\n" + markdown.substr(title.size()) : markdown;
  (*report)["fileName"] = to;
  (*report)["rawRelativePath"] = store.raw.relative + "/" + to;
  // Marshalled before the commit is filled in, because reportSha256 must be the digest of exactly
  // the bytes written to disk.
  const std::string moved_report = VUSK_TRY(marshalCaseMaterialJSON(*report));
  (*semantic)["documentId"] = to;
  (*semantic)["fileName"] = to;
  commit["rawFile"] = to;
  commit["markdownFile"] = to + ".md";
  // The new title changes the Markdown's digest, and the new name changes the report's. With the
  // old values left in, a later relink would call this material damaged. rawSha256 stays, as the
  // raw content is the same.
  commit["markdownSha256"] = Sha256Hex(moved_markdown);
  commit["reportFile"] = to + ".processing.json";
  commit["reportSha256"] = Sha256Hex(moved_report);
  commit["committedAt"] = caseMaterialJournalNow();
  const std::string moved_semantic = VUSK_TRY(marshalCaseMaterialJSON(*semantic));

  // The semantic record last: the new name is a material only once all of it is there.
  std::vector<std::string> written;
  // Takes back the files this call wrote and returns the first error. Failures while cleaning up
  // are ignored so that they do not hide the cause.
  auto undo = [&](Error cause) -> Error {
    for (const std::string& w : written) (void)RemoveParsed(store, w);
    (void)syncCaseMaterialDirectory(parsed, "解析结果", store.hooks);
    return cause;
  };
  const struct {
    std::string name;
    // References, not copies: the three strings must outlive the loop below.
    const std::string& bytes;
    uint64_t max;
  } files[] = {{to + ".md", moved_markdown, kMaxCaseMaterialMarkdownBytes},
               {to + ".processing.json", moved_report, kMaxCaseMaterialReportBytes},
               {to + ".semantic.json", moved_semantic, kMaxCaseMaterialSemanticBytes}};
  for (const auto& f : files) {
    // Cancellation is heeded before each write. Once the third file is written it is not checked
    // again here, and the old name's files are dropped.
    if (auto err = ctx.Err()) return undo(*err);
    if (Status s = writeCaseMaterialFileNoReplaceRoot(parsed, f.name, f.bytes, f.max, "解析结果", store.hooks); !s.ok()) {
      return undo(s.error());
    }
    // Listed only after its write succeeded. A write refused because the name was already there is
    // not listed, so undo leaves that other file alone.
    written.push_back(f.name);
  }
  // The old files go only now that the full new set is written. Errors from here on return without
  // undo, so the new files stay.
  VUSK_TRY(RemoveDerived(store, n));
  const int64_t copies = VUSK_TRY(DropRedactedCopies(store, n));
  // The digest is that of the Markdown before its title changed, the text that anyone who took it
  // under the old name holds.
  VUSK_TRY(Record(store, {.fileName = n, .rawSha256 = u.RawSHA256, .markdownSha256 = Sha256Hex(markdown),
                          .removedAt = caseMaterialLocalTime(), .relinkedTo = to}));
  return caseMaterialChangeOutcome{.fileName = to, .message = Said("已将“" + n + "”重新关联为“" + to + "”", copies)};
}

// Two raw files hold the same content, one under the program's name and one under hers. The
// imported file takes her name, her duplicate is deleted, and the material is then relinked to
// that name.
Result<caseMaterialChangeOutcome> adoptCaseMaterialStrayStore(const Context& ctx, caseMaterialStore& store,
                                                             const std::string& imported, const std::string& stray,
                                                             const std::string& sha256) {
  const int raw = store.raw.root.get(), parsed = store.parsed.root.get();
  // Equal names must be refused: exchanging a file with itself and then unlinking it would delete
  // the only raw file.
  if (!validCompletedCaseMaterialName(stray) || stray == imported) return Error::New("材料名称无效");
  // Relinking makes this check too, but by then the raw files have been exchanged and one deleted,
  // so it has to be made before they are touched.
  for (const std::string& derived : {stray + ".md", stray + ".semantic.json", stray + ".processing.json"}) {
    if (Exists(parsed, derived)) return Error::New("已有名为“" + stray + "”的材料记录");
  }
  // A file that cannot be opened or hashed counts as different, so a failure stops the exchange or
  // reverses it.
  auto same = [&](const std::string& name) -> bool {
    auto file = openCaseMaterialRegularFile(raw, name, kMaxCaseMaterialSourceBytes, false);
    auto digest = file.ok() ? hashCaseMaterialFile(file->fd.get(), kMaxCaseMaterialSourceBytes)
                            : Result<std::string>(file.error());
    return digest.ok() && *digest == sha256;
  };
  if (!same(stray)) return Error::New("原始材料中的“" + stray + "”与导入的内容不同");
  VUSK_TRY(store.hooks.authorize());
  VUSK_TRY(verifyPinnedDirectory(&store, store.raw, "原始材料目录"));
  // Exchanged, not replaced: her file is looked at once it is out of the way, and put back
  // unless it is still the content imported.
  if (::renameat2(raw, imported.c_str(), raw, stray.c_str(), RENAME_EXCHANGE) != 0) {
    return fileutil::OsError("rename", stray, errno);
  }
  if (!same(imported)) {
    (void)::renameat2(raw, imported.c_str(), raw, stray.c_str(), RENAME_EXCHANGE);
    return Error::New("原始材料中的“" + stray + "”在导入时发生变化");
  }
  if (::unlinkat(raw, imported.c_str(), 0) != 0) return fileutil::OsError("remove", imported, errno);
  VUSK_TRY(syncCaseMaterialDirectory(raw, "原始材料", store.hooks));
  // The imported name now has no raw file while its content lies under the stray name, so the
  // fresh listing should report it as renamed, the one kind relinking accepts.
  return relinkRenamedCaseMaterialStore(ctx, store, imported);
}

}  // namespace vusk::desktop
