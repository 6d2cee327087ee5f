// A case's own document templates, kept in "案件材料/文书模板" as pairs written once and never
// changed: the imported file byte for byte ("<id>.source.<ext>") and a record holding its
// extracted text ("<id>.template.json"). Every read proves the pair still agrees: the record is
// validated, the kept source hashed and its text extracted again; a pair that no longer agrees
// is skipped when listing and refused when prepared, never repaired.
//
//   auto list = VUSK_TRY(listUserDocumentTemplates(root));            // newest first, at most 100
//   auto tpl = VUSK_TRY(importUserDocumentTemplateWithRevalidation(root, picked, recheck));
//   auto ready = VUSK_TRY(prepareUserDocumentTemplate(root, id, settings.enabled));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kDocumentTemplateFolder = "案件材料/文书模板";
inline constexpr uint64_t kMaxDocumentTemplateSourceBytes = 20ull << 20;
inline constexpr uint64_t kMaxDocumentTemplateRecordBytes = 1ull << 20;
inline constexpr size_t kMaxDocumentTemplateContentRunes = 50000;
inline constexpr size_t kMaxDocumentTemplateNameRunes = 120;
inline constexpr size_t kMaxDocumentTemplateSourceNameRunes = 500;
inline constexpr size_t kMaxDocumentTemplateFolderEntries = 500;
inline constexpr size_t kMaxDocumentTemplates = 100;
inline constexpr size_t kMaxDocumentTemplateFields = 200;

struct documentTemplateRecord {
  int64_t version = 0;
  std::string id, name, description, category, content;
  std::string sourceOriginalName, sourceStoredName, sourceSha256, sourceType;
  std::string createdAt, updatedAt;
};
// The keys in their stored order.
json::Value documentTemplateRecordJSON(const documentTemplateRecord& r);

struct DocumentTemplateField {
  std::string id, label;  // type "textarea", never required
};
json::Value documentTemplateFieldsJSON(const std::vector<DocumentTemplateField>& fields);

// The view the page receives: the record with its fields and whether a DOCX is kept.
json::Value documentTemplateView(const documentTemplateRecord& r);

struct userDocumentTemplateList {
  std::vector<documentTemplateRecord> templates;  // newest first
  int skippedCount = 0;
  bool truncated = false;
};
json::Value userDocumentTemplateListJSON(const userDocumentTemplateList& list);

// The extension of a path's last element from its last ".", as written; empty without one.
std::string documentTemplateExtension(std::string_view path);
bool validDocumentTemplateID(std::string_view id);
Result<std::string> newDocumentTemplateID();

// The placeholders "{{ 标签 }}" of a text: each label once, in order, empty labels left out, at
// most 200.
std::vector<DocumentTemplateField> inferDocumentTemplateFields(std::string_view content);
// The byte ranges of the placeholders, in order.
std::vector<std::pair<size_t, size_t>> documentTemplatePlaceholderSpans(std::string_view text);
struct anonymizedDocumentTemplate {
  std::string text;
  std::vector<DocumentTemplateField> fields;
};
// Every placeholder becomes "{{模板字段N}}", the same label the same N, numbered from 1.
anonymizedDocumentTemplate anonymizeDocumentTemplatePlaceholders(std::string_view text);

// The text of a template source; `extension` is ".docx", ".md" or ".txt".
Result<std::string> extractDocumentTemplateContent(std::string_view bytes, std::string_view extension);

// The shared checks of a record against its file name.
Status validateDocumentTemplateRecord(std::string_view expected_name, const documentTemplateRecord& r);

// The case folder's templates (creating the empty folder when it is missing).
Result<userDocumentTemplateList> listUserDocumentTemplates(const std::string& case_root);

// Writes the source and then its record, both new files of mode 0600, each flushed under a
// passing name before it appears under its own; on a failure it removes what it created.
Status writeDocumentTemplatePair(const std::string& case_root, std::string_view source,
                                 std::string_view record_bytes, const documentTemplateRecord& record);

// The template `id` of the case, validated and checked against its kept source.
Result<documentTemplateRecord> readUserDocumentTemplate(const std::string& case_root, std::string_view id);

// The bytes of the file the lawyer chose (links followed: it is the file they picked), a regular
// file of 1 byte to 20 MiB.
Result<std::string> readDocumentTemplateSource(const std::string& path);

// Asked before each write; an error stops the import.
using documentTemplateRevalidation = std::function<Status()>;
// Stores the chosen file as a new template of the case and returns its view.
Result<json::Value> importUserDocumentTemplateWithRevalidation(const std::string& case_root, const std::string& path,
                                                               const documentTemplateRevalidation& revalidate);

// What may go into a writing prompt: with redaction on the text redacted by the case's
// detectors, neutral placeholders and a neutral name.
Result<json::Value> prepareUserDocumentTemplate(const std::string& case_root, std::string_view id,
                                                bool redaction_enabled);

}  // namespace vusk::desktop
