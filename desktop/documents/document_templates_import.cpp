// Importing a chosen file as a new template, and preparing a stored one for a writing prompt.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "desktop/cases/case_root.h"
#include "desktop/documents/document_templates.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr char kTooLarge[] = "模板文件不能超过 20MB";

std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first `n` code points.
std::string FirstRunes(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < n; ++count) {
    pos += static_cast<size_t>(DecodeRune(text, pos).second);
  }
  return std::string(text.substr(0, pos));
}

// A private-use character the text does not hold, to stand where a placeholder was.
std::string UnusedMark(std::string_view text) {
  for (int32_t rune = 0xE000; rune <= 0xF8FF; ++rune) {
    std::string mark;
    AppendRune(mark, rune);
    if (text.find(mark) == std::string_view::npos) return mark;
  }
  return "";
}

struct redactedTemplate {
  std::string text;
  size_t applied = 0;
};

// Redacts the text around the placeholders of `text` (already neutral). A placeholder is a
// field name, not case data, yet a detector may run over it (an address after "地址：" takes any
// character up to a comma) and cut it apart: the field would be lost and the draft would show a
// broken brace. So each placeholder stands aside as "，<mark>，" while the detectors run: no
// detector takes a full-width comma, so no finding and no replacement reaches the mark.
Result<redactedTemplate> RedactAroundPlaceholders(std::string_view text) {
  const std::string mark = UnusedMark(text);
  if (mark.empty()) return Error::New("模板脱敏失败，请检查模板中的特殊字符");
  const std::string stand_in = "，" + mark + "，";
  std::vector<std::string> placeholders;
  std::string masked;
  size_t copied = 0;
  for (const auto& [start, end] : documentTemplatePlaceholderSpans(text)) {
    masked.append(text.substr(copied, start - copied));
    masked += stand_in;
    placeholders.emplace_back(text.substr(start, end - start));
    copied = end;
  }
  masked.append(text.substr(copied));

  const caseRedactionDetection detection = detectCaseRedactionsWithStatus(masked);
  if (detection.truncated) return Error::New("模板脱敏项超过安全上限，请拆分模板后重试");
  redactedTemplate out;
  std::string rendered = masked;
  if (!detection.findings.empty()) {
    std::set<std::string> selected;
    for (const CaseRedactionFinding& f : detection.findings) selected.insert(f.id);
    rendered = renderCaseRedaction(masked, detection.findings, selected);
    out.applied = selected.size();
  }
  size_t pos = 0;
  for (const std::string& placeholder : placeholders) {
    const size_t at = rendered.find(stand_in, pos);
    if (at == std::string::npos) return Error::New("模板脱敏失败，请检查模板中的特殊字符");
    out.text.append(rendered, pos, at - pos);
    out.text += placeholder;
    pos = at + stand_in.size();
  }
  if (rendered.find(stand_in, pos) != std::string::npos) return Error::New("模板脱敏失败，请检查模板中的特殊字符");
  out.text.append(rendered, pos);
  return out;
}

}  // namespace

Result<std::string> readDocumentTemplateSource(const std::string& path) {
  // Links are followed (the lawyer chose this file), but only a regular file is opened, without
  // blocking: a FIFO, a device or a folder is refused before anything is read.
  auto fd = fileutil::OpenRegularFile(path, {.max_bytes = kMaxDocumentTemplateSourceBytes, .follow_links = true});
  if (!fd.ok()) {
    if (fd.error().Has(fileutil::kNotRegularFile)) return Error::New("模板必须是普通文件");
    if (fileutil::ErrnoOf(fd.error()) == ENOENT) return Error::New("所选模板文件不存在");
    return Error::New("无法读取所选模板文件");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::New("无法读取所选模板文件");
  if (!S_ISREG(st.st_mode)) return Error::New("模板必须是普通文件");
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentTemplateSourceBytes) return Error::New(kTooLarge);
  auto bytes = fileutil::ReadAllCapped(fd->get(), kMaxDocumentTemplateSourceBytes, LastElement(path));
  if (!bytes.ok()) {
    if (bytes.error().Has(fileutil::kFileTooLarge)) return Error::New(kTooLarge);
    return Error::New("无法读取所选模板文件");
  }
  if (bytes->empty()) return Error::New("模板文件为空");
  return std::move(*bytes);
}

Result<json::Value> importUserDocumentTemplateWithRevalidation(const std::string& case_root, const std::string& path,
                                                               const documentTemplateRevalidation& revalidate) {
  const std::string own_ext = documentTemplateExtension(path);
  std::string ext = ToLowerASCII(own_ext);
  if (ext == ".markdown") ext = ".md";
  if (ext != ".docx" && ext != ".md" && ext != ".txt") return Error::New("仅支持 DOCX、Markdown 和 TXT 模板");
  const std::string source = VUSK_TRY(readDocumentTemplateSource(path));
  std::string content = VUSK_TRY(extractDocumentTemplateContent(source, ext));
  if (RuneCount(content) > kMaxDocumentTemplateContentRunes) {
    return Error::New("模板正文不能超过 " + std::to_string(kMaxDocumentTemplateContentRunes) + " 个字符");
  }
  VUSK_TRY(revalidate());
  if (auto made = ensureCaseMaterialDirectories(case_root, {"案件材料", "文书模板"}); !made.ok()) {
    return Error::Wrap("创建文书模板目录", made.error());
  }
  const userDocumentTemplateList existing = VUSK_TRY(listUserDocumentTemplates(case_root));
  if (existing.templates.size() >= kMaxDocumentTemplates || existing.truncated) {
    return Error::New("每个案件最多保存 " + std::to_string(kMaxDocumentTemplates) + " 个自定义模板");
  }

  documentTemplateRecord r;
  r.version = 1;
  r.id = VUSK_TRY(newDocumentTemplateID());
  const std::string file_name = safeMaterialFileName(LastElement(path));
  const std::string file_ext = documentTemplateExtension(file_name);
  r.name = FirstRunes(TrimSpace(std::string_view(file_name).substr(0, file_name.size() - file_ext.size())),
                      kMaxDocumentTemplateNameRunes);
  if (r.name.empty()) r.name = "我的文书模板";
  r.description = "从 " + file_name + " 显式导入；不会自动学习或修改";
  r.category = "custom";
  r.content = std::move(content);
  r.sourceOriginalName = file_name;
  const std::string stored_ext = ToLowerASCII(own_ext) == ".markdown" ? std::string(".markdown") : ext;
  r.sourceStoredName = r.id + ".source" + stored_ext;
  r.sourceSha256 = caseRedactionSHA256(source);
  r.sourceType = ext.substr(1);
  r.createdAt = caseMaterialLocalTime();
  r.updatedAt = r.createdAt;
  // What the store would refuse to read is never written.
  VUSK_TRY(validateDocumentTemplateRecord(r.id + ".template.json", r));
  const std::string record_bytes = VUSK_TRY(marshalCaseMaterialJSON(documentTemplateRecordJSON(r)));
  if (record_bytes.size() > kMaxDocumentTemplateRecordBytes) return Error::New("模板元数据超过 1MB 限制");

  VUSK_TRY(revalidate());
  VUSK_TRY(writeDocumentTemplatePair(case_root, source, record_bytes, r));
  return documentTemplateView(r);
}

Result<json::Value> prepareUserDocumentTemplate(const std::string& case_root, std::string_view id,
                                                bool redaction_enabled) {
  const documentTemplateRecord r = VUSK_TRY(readUserDocumentTemplate(case_root, id));
  std::string name = r.name, content = r.content;
  std::vector<DocumentTemplateField> fields;
  size_t redacted = 0;
  if (!redaction_enabled) {
    fields = inferDocumentTemplateFields(content);
  } else {
    anonymizedDocumentTemplate neutral = anonymizeDocumentTemplatePlaceholders(content);
    redactedTemplate redacted_text = VUSK_TRY(RedactAroundPlaceholders(neutral.text));
    content = std::move(redacted_text.text);
    redacted = redacted_text.applied;
    fields = std::move(neutral.fields);
    name = "我的自定义模板";
  }
  return json::Value{{"templateId", std::string(id)},
                     {"name", name},
                     {"content", content},
                     {"fields", documentTemplateFieldsJSON(fields)},
                     {"redactionEnabled", redaction_enabled},
                     {"redactedCount", redacted},
                     {"contentSha256", caseRedactionSHA256(content)}};
}

}  // namespace vusk::desktop
