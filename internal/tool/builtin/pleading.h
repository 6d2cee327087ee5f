// The pleading template tools. `list_pleading_templates` lists the Word forms of the shipped
// template folder (named by VUSK_PLEADING_TEMPLATES, described by its template_index.json);
// `fill_pleading_template` writes a new DOCX from one form, with the "{{T:field}}" placeholders
// replaced by the model's values and the "{{C:group=option}}" boxes ticked, every other part of
// the archive copied unchanged.
//
// Invariant: a filled document is written only when its main part parses as XML again; a form
// that cannot be filled is an error, never a broken file reported as success. Placeholders are
// recognised in the text of the Word runs, so one that Word split over several runs still counts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// One form of the index file.
struct pleadingIndexEntry {
  std::string File;
  std::string Category;
  std::vector<std::string> TextKeys;
  std::map<std::string, std::vector<std::string>> CheckboxGroups;
  std::vector<std::string> Required;
};

using PleadingIndex = std::map<std::string, pleadingIndexEntry>;
using PleadingValues = std::map<std::string, std::string>;

// The trimmed value of VUSK_PLEADING_TEMPLATES.
std::string pleadingTemplatesDir();
// The index of the template folder, read afresh.
Result<PleadingIndex> loadPleadingIndex();

// The main document part with the placeholders of the runs' text replaced: text fields by
// their values (absent ones by nothing), checkbox options by "√" when selected (else nothing).
// Other "{{...}}" text and the XML structure stay as they are. Fails when the part is not XML.
Result<std::string> replacePleadingPlaceholders(std::string_view document_xml,
                                                const PleadingValues& fields,
                                                const PleadingValues& checkboxes);
// The bytes of a new DOCX: the form's entries in order, word/document.xml filled.
Result<std::string> fillDocxPlaceholders(const std::string& template_file,
                                         const PleadingValues& fields,
                                         const PleadingValues& checkboxes);

tool::ToolPtr NewListPleadingTemplates();
// `roots` are real write roots; relative output paths resolve against `workDir`.
tool::ToolPtr MakeFillPleadingTemplate(std::vector<std::string> roots, std::string workDir);
// The catalogue instance: no roots, so it writes nothing.
tool::ToolPtr NewFillPleadingTemplate();
tool::ToolPtr BindFillPleadingTemplate(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
