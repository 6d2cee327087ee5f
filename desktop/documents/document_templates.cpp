/*
 * Keeps a case's own document templates as pairs of files in one folder: the source document and a
 * JSON record holding its extracted text and hash. Writing puts the source in place before the
 * record; reading starts from the record, validates it, then hashes and extracts the source again
 * and refuses the pair if anything differs. Both work relative to a folder descriptor that is
 * opened once per call, not by full path. Placeholders of the form {{label}} are found by one
 * shared scanner, on which field inference, spans and anonymizing are built.
 */
#include "desktop/documents/document_templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <re2/re2.h>

#include "desktop/cases/case_root.h"
#include "desktop/docx/docx_archive.h"
#include "desktop/docx/docx_text.h"
#include "desktop/documents/document_templates_files.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/document_writing_materials.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/write_all.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Neither a stored source nor a ".partial" file ends in this, so the listing passes over both.
constexpr std::string_view kRecordSuffix = ".template.json";

const RE2& PlaceholderPattern() {
  // Compiled once, on first use. The label is 1 to 100 characters without braces or line breaks,
  // and the lazy match leaves trailing blanks outside it: "{{ 姓名 }}" yields "姓名". The blanks
  // around the label may include line breaks. "{{ }}" still matches, with a label that is empty
  // once trimmed.
  static const RE2 pattern(R"(\{\{\s*([^{}\r\n]{1,100}?)\s*\}\})");
  return pattern;
}

// Calls `visit` with the trimmed label of each placeholder in order and the bytes around it.
template <typename Visit>
void ForEachPlaceholder(std::string_view text, Visit&& visit) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         PlaceholderPattern().Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    // The match points into `text`, so subtracting the start pointers gives byte offsets. The
    // label given to `visit` is a view into the same text and lives no longer than it; returning
    // false from `visit` ends the scan.
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    const size_t end = start + match[0].size();
    if (!visit(start, end, TrimSpace(std::string_view(match[1].data(), match[1].size())))) return;
    pos = end;  // a match is never empty
  }
}

// Members are initialised in the order written, so `id` is copied before `name` is moved into
// `label`.
DocumentTemplateField Field(std::string name) { return {.id = name, .label = std::move(name)}; }

// Names are used relative to the folder descriptor, so a slash or ".." would reach outside the
// folder, and a zero byte would cut the name short once it is passed as a C string.
bool BareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool LowerHex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The kept source's type as the record names it.
std::string SourceTypeOf(std::string_view extension) {
  std::string ext = ToLowerASCII(extension);
  if (ext == ".markdown") ext = ".md";
  // The empty case is handled separately because substr(1) on an empty string throws. ".MARKDOWN"
  // gives "md" and ".docx" gives "docx".
  return ext.empty() ? ext : ext.substr(1);
}

Result<std::string> DOCXText(std::string_view bytes) {
  // The archive is checked on its raw bytes before it is opened and its entries are checked before
  // any text is extracted, so a refused file does not reach the later steps.
  VUSK_TRY(preflightDOCXArchive(docxReadAtBuffer(bytes), static_cast<int64_t>(bytes.size())));
  auto archive = openDOCXArchiveBuffer(bytes);
  if (!archive.ok()) return Error::New("打开 DOCX 模板: 文件不是可读取的 ZIP 归档");
  VUSK_TRY(validateDocumentTemplateZIPFiles(archive->entries));
  return extractDOCXTextFiles(*archive);
}

Result<std::string> PlainText(std::string_view bytes) {
  const encoding::Kind kind = encoding::Detect(bytes);
  if (kind == encoding::Kind::LossyUTF8) return Error::New("无法识别模板编码或文件包含二进制内容");
  const std::string text = encoding::Decode(bytes, kind);
  // Checked again after decoding, since a file can pass the detection and still decode to text
  // with zero bytes in it.
  if (text.find('\0') != std::string::npos || !IsValidUtf8(text)) return Error::New("模板包含二进制内容");
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Error::New("模板中没有可用文字");
  // The trimmed text is what gets stored as content, and the later comparison with the source
  // relies on extraction trimming in the same way.
  return std::string(trimmed);
}

// ---- reading a pair ----

Result<documentTemplateRecord> DecodeRecord(std::string_view bytes) {
  // Reads the fields by name. A missing or null key leaves the struct's default, for the record
  // validation to judge; a value of the wrong type clears `typed`, which is checked once after all
  // fields have been read.
  auto parsed = json::Parse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return Error::New("模板元数据不是有效的 JSON 对象");
  const json::Value& v = *parsed;
  documentTemplateRecord r;
  bool typed = true;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) typed = false;
    else out = it->get<std::string>();
  };
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) typed = false;
    else r.version = it->get<int64_t>();
  }
  text("id", r.id);
  text("name", r.name);
  text("description", r.description);
  text("category", r.category);
  text("content", r.content);
  text("sourceOriginalName", r.sourceOriginalName);
  text("sourceStoredName", r.sourceStoredName);
  text("sourceSha256", r.sourceSha256);
  text("sourceType", r.sourceType);
  text("createdAt", r.createdAt);
  text("updatedAt", r.updatedAt);
  if (!typed) return Error::New("模板元数据字段类型无效");
  return r;
}

Status VerifySource(int folder, const documentTemplateRecord& r) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a named pipe. All later checks use this descriptor, so the file checked is the file
  // read.
  UniqueFd fd(::openat(folder, r.sourceStoredName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return Error::New(std::string("模板原文件不可用: ") + (errno == ENOENT ? "文件不存在" : "无法安全打开"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::New("模板原文件不可用: 无法读取文件信息");
  // The size is tested for zero or less before the cast, which would turn a negative value into a
  // huge one.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxDocumentTemplateSourceBytes) {
    return Error::New("模板原文件必须是受限大小的普通文件");
  }
  // Capped although the size was just checked, because the file can grow between the two calls.
  auto bytes = fileutil::ReadAllCapped(fd.get(), kMaxDocumentTemplateSourceBytes, r.sourceStoredName);
  if (!bytes.ok() || bytes->empty()) return Error::New("模板原文件读取失败或超过大小限制");
  // The hash is compared before the text is extracted, so the document parser only sees bytes that
  // match the record.
  if (caseRedactionSHA256(*bytes) != ToLowerASCII(r.sourceSha256)) return Error::New("模板原文件校验失败");
  const std::string ext = documentTemplateExtension(r.sourceStoredName);
  if (SourceTypeOf(ext) != r.sourceType) return Error::New("模板原文件类型与元数据不一致");
  // Going through the type turns ".markdown" into ".md", the only Markdown extension the extractor
  // accepts.
  auto text = extractDocumentTemplateContent(*bytes, "." + SourceTypeOf(ext));
  if (!text.ok()) return Error::Wrap("重新校验模板原文件", text.error());
  // Catches a record whose content was edited while the source and its hash stayed the same.
  if (*text != r.content) return Error::New("模板正文与保留的原文件不一致");
  return Ok();
}

Result<documentTemplateRecord> ReadRecord(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::New("模板元数据不可用");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::New("模板元数据不可用");
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDocumentTemplateRecordBytes) {
    return Error::New("模板元数据必须是受限大小的普通文件");
  }
  auto bytes = fileutil::ReadAllCapped(fd.get(), kMaxDocumentTemplateRecordBytes, name);
  if (!bytes.ok()) return Error::New("模板元数据读取失败或超过大小限制");
  documentTemplateRecord r = VUSK_TRY(DecodeRecord(*bytes));
  // Must come before VerifySource, which opens the stored name taken from this file. Validation
  // ties that name to the record's id and a fixed set of extensions, so it cannot hold a path.
  VUSK_TRY(validateDocumentTemplateRecord(name, r));
  VUSK_TRY(VerifySource(folder, r));
  return r;
}

struct recordNames {
  std::vector<std::string> names;
  // Set when the scan stopped at a limit, so the names are only part of the folder.
  bool truncated = false;
};

Result<recordNames> ReadRecordNames(int folder) {
  // Opens the folder anew because fdopendir takes over the descriptor and closedir closes it. The
  // caller's descriptor stays open, and its read position is not moved.
  const int dup = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Error::New("文书模板目录不可用");
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return Error::New("文书模板目录不可用");
  }
  recordNames out;
  size_t seen = 0;
  Status status = Ok();
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) status = Error::New("读取文书模板目录失败");
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Counts all entries but "." and "..", including those that are not records, which bounds the
    // work in a folder full of other files.
    if (++seen > kMaxDocumentTemplateFolderEntries) {
      out.truncated = true;
      break;
    }
    if (!name.ends_with(kRecordSuffix)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up without following links. A link
    // named like a record stays in the list and is then refused when ReadRecord opens it.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    // Tested before adding, so a folder with exactly the maximum is not reported as truncated; one
    // more record is needed for that.
    if (out.names.size() == kMaxDocumentTemplates) {
      out.truncated = true;
      break;
    }
    out.names.emplace_back(name);
  }
  ::closedir(dir);
  // Returned only after the directory has been closed, so a read error leaks no descriptor.
  VUSK_TRY(status);
  // readdir gives no particular order; sorting makes the result repeatable and settles the order
  // of templates with equal times later on.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// Writes `bytes` under a name the listing never reads, flushes them and only then links the file
// under `name`, which must not exist yet: a crash leaves a whole file or a leftover
// "<name>.partial", never a half-written record.
Status WriteNewFile(int folder, const std::string& name, std::string_view bytes) {
  const std::string partial = name + ".partial";
  // O_EXCL refuses a partial file that is already there. That return comes before the unlink at
  // the end, so a file this call did not create is not removed.
  UniqueFd fd(::openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::New("创建模板文件失败：" + name);
  // The mode given to openat is reduced by the process umask, so it is set again. Each following
  // step runs only while `s` is still good, which keeps the first error.
  Status s = ::fchmod(fd.get(), 0600) == 0 ? Ok() : Status(Error::New("设置模板文件权限失败：" + name));
  if (s.ok() && !fileutil::WriteAll(fd.get(), bytes, name).ok()) s = Error::New("写入模板文件失败：" + name);
  if (s.ok() && ::fsync(fd.get()) != 0) s = Error::New("模板文件无法持久化：" + name);
  // Closed by hand to learn of a late write error; release() stops the wrapper from closing the
  // same descriptor a second time.
  if (::close(fd.release()) != 0 && s.ok()) s = Error::New("关闭模板文件失败：" + name);
  // Unlike a rename, a link fails with EEXIST when the name is taken, so an existing template file
  // is not overwritten.
  if (s.ok() && ::linkat(folder, partial.c_str(), folder, name.c_str(), 0) != 0) {
    s = Error::New(errno == EEXIST ? "模板文件已存在：" + name : "保存模板文件失败：" + name);
  }
  ::unlinkat(folder, partial.c_str(), 0);
  return s;
}

}  // namespace

// ---- records, views and fields ----

json::Value documentTemplateRecordJSON(const documentTemplateRecord& r) {
  // The keys are the ones DecodeRecord looks up; a name changed on one side only would read back
  // as a missing field.
  return {{"version", r.version},
          {"id", r.id},
          {"name", r.name},
          {"description", r.description},
          {"category", r.category},
          {"content", r.content},
          {"sourceOriginalName", r.sourceOriginalName},
          {"sourceStoredName", r.sourceStoredName},
          {"sourceSha256", r.sourceSha256},
          {"sourceType", r.sourceType},
          {"createdAt", r.createdAt},
          {"updatedAt", r.updatedAt}};
}

json::Value documentTemplateFieldsJSON(const std::vector<DocumentTemplateField>& fields) {
  json::Value out = json::Value::array();
  for (const DocumentTemplateField& f : fields) {
    out.push_back({{"id", f.id}, {"label", f.label}, {"type", "textarea"}, {"required", false}});
  }
  return out;
}

// What the page gets in place of the raw record: the version is left out, the fields are worked
// out from the content on each call, and hasSourceDocument is true only for a DOCX source.
json::Value documentTemplateView(const documentTemplateRecord& r) {
  return {{"id", r.id},
          {"name", r.name},
          {"description", r.description},
          {"category", r.category},
          {"content", r.content},
          {"fields", documentTemplateFieldsJSON(inferDocumentTemplateFields(r.content))},
          {"sourceOriginalName", r.sourceOriginalName},
          {"sourceStoredName", r.sourceStoredName},
          {"sourceSha256", r.sourceSha256},
          {"sourceType", r.sourceType},
          {"hasSourceDocument", ToLowerASCII(documentTemplateExtension(r.sourceStoredName)) == ".docx"},
          {"createdAt", r.createdAt},
          {"updatedAt", r.updatedAt}};
}

json::Value userDocumentTemplateListJSON(const userDocumentTemplateList& list) {
  json::Value templates = json::Value::array();
  for (const documentTemplateRecord& r : list.templates) templates.push_back(documentTemplateView(r));
  return {{"templates", std::move(templates)}, {"skippedCount", list.skippedCount}, {"truncated", list.truncated}};
}

// Looks at the last path component only and keeps the dot and the letter case: "a.b/c" gives "",
// "x.DOCX" gives ".DOCX".
std::string documentTemplateExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// The id becomes part of file names, so nothing but the prefix and 32 lower-case hex digits
// passes. The prefix test runs first, so substr(5) is never applied to a shorter string.
bool validDocumentTemplateID(std::string_view id) { return id.starts_with("user-") && LowerHex(id.substr(5), 32); }

Result<std::string> newDocumentTemplateID() {
  std::string hex = VUSK_TRY(RandomHex(16));
  return "user-" + hex;
}

// Fields come in order of first appearance, without blank or repeated labels: "{{甲}}{{乙}}{{甲}}"
// gives 甲 and 乙.
std::vector<DocumentTemplateField> inferDocumentTemplateFields(std::string_view content) {
  std::vector<DocumentTemplateField> fields;
  std::set<std::string, std::less<>> seen;
  ForEachPlaceholder(content, [&](size_t, size_t, std::string_view label) {
    if (label.empty() || !seen.emplace(label).second) return true;
    fields.push_back(Field(std::string(label)));
    // False once the limit is reached, which ends the scan; later placeholders get no field.
    return fields.size() < kMaxDocumentTemplateFields;
  });
  return fields;
}

std::vector<std::pair<size_t, size_t>> documentTemplatePlaceholderSpans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  ForEachPlaceholder(text, [&](size_t start, size_t end, std::string_view) {
    // Byte offsets with the end exclusive, braces included. Repeated and blank placeholders are
    // listed too, unlike in the field inference.
    spans.emplace_back(start, end);
    return true;
  });
  return spans;
}

// Replaces each distinct label with a numbered name and reuses it on repeats: "{{甲}}和{{乙}}，{{甲}}"
// becomes "{{模板字段1}}和{{模板字段2}}，{{模板字段1}}", with two fields.
anonymizedDocumentTemplate anonymizeDocumentTemplatePlaceholders(std::string_view text) {
  anonymizedDocumentTemplate out;
  std::map<std::string, std::string, std::less<>> neutral;
  size_t copied = 0;
  ForEachPlaceholder(text, [&](size_t start, size_t end, std::string_view label) {
    auto it = neutral.find(label);
    if (it == neutral.end()) {
      // Numbered from the fields found so far, so it must be built before the push below.
      std::string name = "模板字段" + std::to_string(out.fields.size() + 1);
      out.fields.push_back(Field(name));
      it = neutral.emplace(std::string(label), std::move(name)).first;
    }
    // Copies the stretch since the previous placeholder; `copied` marks how far the input has been
    // consumed.
    out.text.append(text.substr(copied, start - copied));
    out.text += "{{" + it->second + "}}";
    copied = end;
    return true;
  });
  // The tail after the last placeholder, or the whole text when there was none.
  out.text.append(text.substr(copied));
  return out;
}

Result<std::string> extractDocumentTemplateContent(std::string_view bytes, std::string_view extension) {
  // Expects a lower-case extension with its dot; ".markdown" is refused here, so callers map it to
  // ".md" first.
  if (extension == ".docx") return DOCXText(bytes);
  if (extension == ".md" || extension == ".txt") return PlainText(bytes);
  return Error::New("仅支持 DOCX、Markdown 和 TXT 模板");
}

Status validateDocumentTemplateRecord(std::string_view expected_name, const documentTemplateRecord& r) {
  // The id inside the record must match the name of the file it was read from, so a record copied
  // under another name is refused.
  if (r.version != 1 || !validDocumentTemplateID(r.id) || r.id + std::string(kRecordSuffix) != expected_name) {
    return Error::New("模板标识无效");
  }
  if (r.category != "custom" || TrimSpace(r.name).empty() || RuneCount(r.name) > kMaxDocumentTemplateNameRunes) {
    return Error::New("模板名称或分类无效");
  }
  if (TrimSpace(r.content).empty() || RuneCount(r.content) > kMaxDocumentTemplateContentRunes) {
    return Error::New("模板正文无效");
  }
  if (!LowerHex(r.sourceSha256, 64)) return Error::New("模板原文件校验值无效");
  const std::string ext = documentTemplateExtension(r.sourceStoredName);
  // The stored name must be exactly the id, ".source" and the extension, which leaves no room for
  // a path. The extension must also be one of four in lower case, and that test comes before
  // substr(1) below, which would throw on an empty one.
  if (r.sourceStoredName != r.id + ".source" + ext) return Error::New("模板原文件名无效");
  if (ext != ".docx" && ext != ".md" && ext != ".markdown" && ext != ".txt") return Error::New("模板原文件名无效");
  if (r.sourceType != (ext == ".markdown" ? std::string("md") : ext.substr(1))) return Error::New("模板原文件类型无效");
  if (!BareName(r.sourceOriginalName) || TrimSpace(r.sourceOriginalName).empty() ||
      RuneCount(r.sourceOriginalName) > kMaxDocumentTemplateSourceNameRunes) {
    return Error::New("模板原始文件名无效");
  }
  if (!ParseRFC3339(r.createdAt).ok()) return Error::New("模板创建时间无效");
  if (!ParseRFC3339(r.updatedAt).ok()) return Error::New("模板更新时间无效");
  return Ok();
}

// ---- the folder ----

Result<openedDocumentTemplateFolder> openDocumentTemplateFolder(const std::string& case_root) {
  // The result carries both the pinned root and the folder descriptor, so the root stays held as
  // long as the caller uses the folder.
  openedDocumentTemplateFolder out;
  out.pinned = VUSK_TRY(openValidatedCaseMaterialRoot(case_root));
  const std::string folder(kDocumentTemplateFolder);
  VUSK_TRY(rejectDocumentTemplateSymlinkComponents(out.pinned.root(), folder));
  // Opened through no link at all, so a folder swapped for one since the check is refused too.
  auto opened = fileutil::OpenBeneath(out.pinned.root(), folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, folder);
  if (!opened.ok()) return Error::New("文书模板目录不能是符号链接：" + folder);
  out.folder = std::move(*opened);
  return out;
}

Result<userDocumentTemplateList> listUserDocumentTemplates(const std::string& case_root) {
  VUSK_TRY(ensureCaseMaterialDirectories(case_root, {"案件材料", "文书模板"}));
  openedDocumentTemplateFolder opened = VUSK_TRY(openDocumentTemplateFolder(case_root));
  const recordNames names = VUSK_TRY(ReadRecordNames(opened.folder.get()));
  userDocumentTemplateList out;
  out.truncated = names.truncated;
  for (const std::string& name : names.names) {
    // A pair that fails any check is counted and left out instead of failing the whole list, so
    // one damaged template does not hide the others.
    auto record = ReadRecord(opened.folder.get(), name);
    if (record.ok()) out.templates.push_back(std::move(*record));
    else ++out.skippedCount;
  }
  // Latest update first; the stable sort keeps templates with the same time in the order of their
  // file names.
  std::stable_sort(out.templates.begin(), out.templates.end(),
                   [](const documentTemplateRecord& a, const documentTemplateRecord& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

Result<documentTemplateRecord> readUserDocumentTemplate(const std::string& case_root, std::string_view id) {
  // Checked before the id is built into a file name. Unlike the listing, this returns the reason a
  // pair was refused.
  if (!validDocumentTemplateID(id)) return Error::New("模板标识无效");
  openedDocumentTemplateFolder opened = VUSK_TRY(openDocumentTemplateFolder(case_root));
  return ReadRecord(opened.folder.get(), std::string(id) + std::string(kRecordSuffix));
}

Status writeDocumentTemplatePair(const std::string& case_root, std::string_view source,
                                 std::string_view record_bytes, const documentTemplateRecord& record) {
  openedDocumentTemplateFolder opened = VUSK_TRY(openDocumentTemplateFolder(case_root));
  const int folder = opened.folder.get();
  const std::string record_name = record.id + std::string(kRecordSuffix);
  if (!BareName(record.sourceStoredName) || !BareName(record_name)) return Error::New("模板原文件名无效");
  // Comes before the first write, so a refusal here leaves nothing in the folder.
  VUSK_TRY(opened.pinned.validateCurrentPath());
  // The source goes first: a crash before the record is linked leaves a source that no listing
  // looks at, not a record without its source.
  VUSK_TRY(WriteNewFile(folder, record.sourceStoredName, source));
  // WriteNewFile refuses names already taken, so the source removed on failure is the one this
  // call has just created.
  if (Status s = WriteNewFile(folder, record_name, record_bytes); !s.ok()) {
    ::unlinkat(folder, record.sourceStoredName.c_str(), 0);
    return s;
  }
  // Flushed so that a template the lawyer saw imported is still there after a power cut.
  if (::fsync(folder) != 0) {
    ::unlinkat(folder, record_name.c_str(), 0);
    ::unlinkat(folder, record.sourceStoredName.c_str(), 0);
    // Both files have been taken back by now, the record first, so a reader in between does not
    // find a record whose source is already gone.
    return Error::New("文书模板目录无法持久化");
  }
  return Ok();
}

}  // namespace vusk::desktop
