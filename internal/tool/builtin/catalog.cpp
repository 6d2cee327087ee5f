/*
 * Keeps one fixed table of tool entries and feeds two consumers from it. RegisterBuiltins calls
 * each entry's make_default and hands the unconfigured instance to the process-wide registry.
 * ConfineWriters instead picks the entries flagged as writers and calls their binders with a
 * shared list of real roots. Both go through CatalogEntries, so a change to a row reaches
 * registration and confinement together.
 */
#include "internal/tool/builtin/catalog.h"

#include <mutex>

#include "internal/tool/builtin/bash.h"
#include "internal/tool/builtin/code_index.h"
#include "internal/tool/builtin/complete_step.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/delete_range.h"
#include "internal/tool/builtin/delete_symbol.h"
#include "internal/tool/builtin/edit_file.h"
#include "internal/tool/builtin/glob.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/jobs_tools.h"
#include "internal/tool/builtin/knowledge_base.h"
#include "internal/tool/builtin/list_dir.h"
#include "internal/tool/builtin/move_file.h"
#include "internal/tool/builtin/pleading.h"
#include "internal/tool/builtin/notebook_edit.h"
#include "internal/tool/builtin/read_file.h"
#include "internal/tool/builtin/statute.h"
#include "internal/tool/builtin/todo_write.h"
#include "internal/tool/builtin/transcribe.h"
#include "internal/tool/builtin/web_fetch.h"
#include "internal/tool/builtin/write_file.h"

namespace vusk::builtin {

// The vector is built on the first call and deliberately left undeleted, so the returned reference
// stays valid even while other statics are destroyed at exit. A lambda stands where a constructor
// has a defaulted parameter, as NewCodeIndex does: default arguments are not part of a function
// pointer's type, so its address would not fit make_default.
const std::vector<CatalogEntry>& CatalogEntries() {
  // Writers take the shared real roots and the workspace directory; directory-bound readers
  // take the directory. Keep the table sorted by name.
  static const auto* entries = new std::vector<CatalogEntry>{
      {"bash", &NewBash, &BindBash, false},
      {"bash_output", &NewBashOutput, nullptr, false},
      {"code_index", [] { return NewCodeIndex(); }, &BindCodeIndex, false},
      {"complete_step", &NewCompleteStep, nullptr, false},
      {"delete_range", &NewDeleteRange, &BindDeleteRange, true},
      {"delete_symbol", [] { return NewDeleteSymbol(); }, &BindDeleteSymbol, true},
      {"edit_file", &NewEditFile, &BindEditFile, true},
      {"fill_pleading_template", &NewFillPleadingTemplate, &BindFillPleadingTemplate, true},
      {"get_article", &NewGetArticle, &BindGetArticle, false},
      {"glob", [] { return NewGlob(); }, &BindGlob, false},
      {"grep", [] { return NewGrep(); }, &BindGrep, false},
      {"kill_shell", &NewKillShell, nullptr, false},
      {"knowledge_base_delete", [] { return NewKnowledgeBaseDelete(); }, &BindKnowledgeBaseDelete, false},
      {"knowledge_base_save", [] { return NewKnowledgeBaseSave(); }, &BindKnowledgeBaseSave, false},
      {"knowledge_base_search", [] { return NewKnowledgeBaseSearch(); }, &BindKnowledgeBaseSearch, false},
      {"list_pleading_templates", &NewListPleadingTemplates, nullptr, false},
      {"ls", [] { return NewListDir(); }, &BindListDir, false},
      {"move_file", &NewMoveFile, &BindMoveFile, true},
      {"multi_edit", &NewMultiEdit, &BindMultiEdit, true},
      {"notebook_edit", [] { return NewNotebookEdit(); }, &BindNotebookEdit, true},
      {"read_file", &NewReadFile, &BindReadFile, false},
      {"search_statute", &NewSearchStatute, &BindSearchStatute, false},
      {"todo_write", &NewTodoWrite, nullptr, false},
      {"transcribe_audio", &NewTranscribeAudio, &BindTranscribeAudio, false},
      {"wait", &NewWait, nullptr, false},
      {"web_fetch", &NewWebFetch, &BindWebFetch, false},
      {"write_file", &NewWriteFile, &BindWriteFile, true},
  };
  return *entries;
}

void RegisterBuiltins() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so none returns to a
  // half-filled registry. If a constructor throws, the flag stays unset and the next call runs the
  // loop again.
  std::call_once(once, [] {
    for (const CatalogEntry& entry : CatalogEntries()) tool::RegisterBuiltin(entry.make_default());
  });
}

// The result follows kOrder, not the table: write_file comes first here although it is the last
// row there. A new writer needs its name in kOrder as well as a row, because a name absent from
// either list is skipped without an error.
std::vector<tool::ToolPtr> ConfineWriters(const std::vector<std::string>& roots) {
  // The order the assembly adds them in for sessions without a workspace directory.
  static constexpr std::string_view kOrder[] = {
      "write_file",    "edit_file",    "multi_edit",    "move_file",
      "notebook_edit", "delete_range", "delete_symbol", "fill_pleading_template"};
  // Resolved once before the loop, so the binders all receive the same list.
  const std::vector<std::string> real = realRoots(roots);
  const Workspace no_dir;  // relative paths resolve against the process's directory
  std::vector<tool::ToolPtr> out;
  for (std::string_view name : kOrder) {
    for (const CatalogEntry& entry : CatalogEntries()) {
      // The flag and the binder are both required. bash has a binder but is not marked as a
      // writer, so it would stay out even if its name were listed.
      if (entry.name == name && entry.writer && entry.bind != nullptr) {
        out.push_back(entry.bind(no_dir, real));
      }
    }
  }
  return out;
}

}  // namespace vusk::builtin
