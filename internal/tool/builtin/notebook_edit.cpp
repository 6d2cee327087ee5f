/*
 * Edits one cell of a notebook by taking the JSON apart, changing a list of cells and writing the
 * whole document again. Execute and Preview share Plan, which parses the arguments, reads the
 * file, applies the edit in memory and returns the old and new bytes; Execute then hands the new
 * bytes to a guarded write, while Preview builds a diff from both. Values outside the edited cell
 * travel as raw JSON text rather than as parsed values, which is how they keep their spelling. An
 * error in Plan ends the call before the write is reached.
 */
#include "internal/tool/builtin/notebook_edit.h"

#include <cstdint>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/diff/diff.h"
#include "internal/filecas/filecas.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/code_index_collect.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/notebook_edit_json.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or "
    "cell_id). edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new "
    "cell after cell_number (use -1 to prepend at the top), taking cell_type and new_source; "
    "\"delete\" removes the cell. cell_type is \"code\" or \"markdown\" (required for insert). "
    "Editing a code cell clears its outputs. Prefer this over edit_file for notebooks \u2014 it "
    "keeps the JSON valid.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the .ipynb notebook."},"cell_number":{"type":"integer","description":"0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."},"cell_id":{"type":"string","description":"Target the cell by its id instead of cell_number (replace/delete)."},"new_source":{"type":"string","description":"The cell's new source text (replace/insert)."},"cell_type":{"type":"string","enum":["code","markdown"],"description":"Cell type for insert (and optional retype on replace)."},"edit_mode":{"type":"string","enum":["replace","insert","delete"],"description":"replace (default), insert, or delete."}},"required":["path"]})json";

struct notebookArgs {
  std::string Path;
  // Unset and 0 differ: unset lets targetIndex fall back to a lone cell and makes an insert
  // prepend.
  std::optional<int64_t> CellNumber;
  std::string CellID;
  std::string NewSource;
  std::string CellType;
  std::string EditMode;
};

// A cell is an object of raw members; a null element of the list stays null until edited.
using Cell = std::optional<RawObject>;

struct notebook {
  // Still holds the "cells" entry as it was read; marshal overrides that entry, in a copy, with
  // the text built from the cells list.
  RawObject rest;
  std::vector<Cell> cells;

  // The whole document: sorted keys, one blank per level, a final line feed.
  std::string marshal() const {
    std::string list = "[";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) list += ',';
      list += cells[i] ? WriteRawObject(*cells[i]) : "null";
    }
    list += ']';
    RawObject doc = rest;
    doc["cells"] = std::move(list);
    return IndentJSON(WriteRawObject(doc), " ") + "\n";
  }
};

Result<notebookArgs> parseNotebookArgs(std::string_view raw) {
  auto parsed = ParseArgs(raw);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  notebookArgs a;
  for (auto [key, field] :
       {std::pair{"path", &a.Path}, std::pair{"cell_id", &a.CellID},
        std::pair{"new_source", &a.NewSource}, std::pair{"cell_type", &a.CellType},
        std::pair{"edit_mode", &a.EditMode}}) {
    if (auto s = ReadString(*parsed, key, *field); !s.ok()) return InvalidArgs(s.error());
  }
  if (auto it = parsed->find("cell_number"); it != parsed->end() && !it->is_null()) {
    // A JSON integer above INT64_MAX is held as unsigned and would not fit the conversion below,
    // so it is refused along with 1.5 and "1". A null value counts as not given.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return InvalidArgs(Error::New("field \"cell_number\" must be an integer"));
    }
    a.CellNumber = it->get<int64_t>();
  }
  // An explicit empty new_source looks the same as a missing one, so the other names are tried
  // then too. The first non-empty string wins; a value of the wrong type is passed over instead of
  // being reported.
  if (a.NewSource.empty()) {
    // Models often name the text after other tools' arguments.
    for (const char* key : {"content", "source", "new_string"}) {
      std::string alt;
      if (ReadString(*parsed, key, alt).ok() && !alt.empty()) {
        a.NewSource = std::move(alt);
        break;
      }
    }
  }
  if (a.Path.empty()) return Error::New("path is required");
  if (a.EditMode.empty()) a.EditMode = "replace";
  if (a.EditMode != "replace" && a.EditMode != "insert" && a.EditMode != "delete") {
    return Error::New("edit_mode must be replace, insert, or delete (got " + Quote(a.EditMode) +
                      ")");
  }
  return a;
}

Result<notebook> parseNotebook(std::string_view bytes) {
  auto rest = SplitRawObject(bytes);
  if (!rest.ok()) return Error::Wrap("not valid notebook JSON", std::move(rest).error());
  notebook nb{std::move(rest).value(), {}};
  // A null document was turned into an empty object, so it ends here with the same message as an
  // object without cells. A cells value of null passes and gives an empty list.
  auto it = nb.rest.find("cells");
  if (it == nb.rest.end()) return Error::New("no \"cells\" array \u2014 not a notebook");
  auto cells = SplitRawObjectList(it->second);
  if (!cells.ok()) return Error::Wrap("cells is not an array of objects", std::move(cells).error());
  nb.cells = std::move(cells).value();
  return nb;
}

// The source text as a JSON array of lines, each keeping its line feed.
std::string sourceLines(std::string_view text) {
  json::Value lines = json::Value::array();
  size_t begin = 0;
  while (begin < text.size()) {
    size_t lf = text.find('\n', begin);
    // Adding 1 keeps the line feed with its line: "a\nb" gives ["a\n","b"], "a\nb\n" gives
    // ["a\n","b\n"] with no empty last line, and empty text gives [].
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(std::string(text.substr(begin, end - begin)));
    begin = end;
  }
  return json::Write(lines).value();  // strings only: never refused
}

// Member values are JSON text, not plain strings: the type needs QuoteString to become a valid
// value, while {}, [] and null are JSON already.
RawObject newCell(const std::string& type, std::string_view source) {
  RawObject cell{{"cell_type", json::QuoteString(type)},
                 {"metadata", "{}"},
                 {"source", sourceLines(source)}};
  if (type == "code") {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  }
  return cell;
}

// A null cell, a missing id and an id that is not a string all give an empty string. That matches
// no lookup, since targetIndex compares ids only when a non-empty one was asked for.
std::string cellID(const Cell& cell) {
  if (!cell) return "";
  auto it = cell->find("id");
  if (it == cell->end()) return "";
  return RawString(it->second).value_or("");
}

std::string CellType(const RawObject& cell) {
  auto it = cell.find("cell_type");
  if (it == cell.end()) return "";
  return RawString(it->second).value_or("");
}

// Finds the cell for replace and delete. An id takes precedence over a number, and of cells
// sharing an id the first is taken. With neither given, a notebook of exactly one cell needs no
// choice; otherwise the error tells the cell count so that the caller can pick an index.
Result<size_t> targetIndex(const notebook& nb, const notebookArgs& a) {
  const int64_t n = static_cast<int64_t>(nb.cells.size());
  if (!a.CellID.empty()) {
    for (size_t i = 0; i < nb.cells.size(); ++i) {
      if (cellID(nb.cells[i]) == a.CellID) return i;
    }
    return Error::New("no cell with id " + Quote(a.CellID));
  }
  if (a.CellNumber) {
    if (*a.CellNumber < 0 || *a.CellNumber >= n) {
      return Error::New(fmt::format("cell_number {} out of range (notebook has {} cells)",
                                    *a.CellNumber, n));
    }
    return static_cast<size_t>(*a.CellNumber);
  }
  if (n == 1) return size_t{0};
  return Error::New(fmt::format(
      "cell_number or cell_id is required for {} (notebook has {} cells; pass the 0-based "
      "cell_number)",
      a.EditMode, n));
}

// For insert and replace, index is where the cell now stands; for delete, it is where the cell
// stood.
struct Applied {
  size_t index = 0;
  std::string action;
};

// From nbformat 4.5 on every cell needs an id; older notebooks have none.
bool cellsNeedIDs(const notebook& nb) {
  auto it = nb.rest.find("nbformat_minor");
  if (it == nb.rest.end()) return false;
  auto minor = json::Parse(it->second);
  // Compared as a double, so 5 and 5.0 both count; 4, a missing field and a non-number do not.
  return minor.ok() && minor->is_number() && minor->get<double>() >= 5;
}

// A fresh id of the form Jupyter gives, unused in the notebook.
std::string newCellID(const notebook& nb) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  while (true) {
    std::string id;
    for (int i = 0; i < 8; ++i) id += kHex[random() % 16];
    bool used = false;
    for (const Cell& cell : nb.cells) used = used || cellID(cell) == id;
    if (!used) return id;
  }
}

// Changes nb in place. In each branch the checks come before the first change, so a returned error
// leaves the list untouched.
Result<Applied> applyNotebookEdit(notebook& nb, const notebookArgs& a) {
  const int64_t n = static_cast<int64_t>(nb.cells.size());
  if (a.EditMode == "insert") {
    if (a.CellType.empty()) return Error::New("cell_type is required for insert");
    // The anchor is the cell before the new one, so -1 means the top. With 3 cells the allowed
    // values are -1 to 2: -1 puts the new cell at index 0, and 2 puts it at index 3, the end.
    const int64_t anchor = a.CellNumber.value_or(-1);
    if (anchor < -1 || anchor >= n) {
      return Error::New(fmt::format(
          "cell_number {} out of range for insert (notebook has {} cells; use -1 to prepend)",
          anchor, n));
    }
    const size_t at = static_cast<size_t>(anchor + 1);
    RawObject cell = newCell(a.CellType, a.NewSource);
    if (cellsNeedIDs(nb)) cell["id"] = json::QuoteString(newCellID(nb));
    nb.cells.insert(nb.cells.begin() + static_cast<std::ptrdiff_t>(at), std::move(cell));
    return Applied{at, "inserted " + a.CellType + " cell"};
  }
  const size_t index = VUSK_TRY(targetIndex(nb, a));
  if (a.EditMode == "delete") {
    nb.cells.erase(nb.cells.begin() + static_cast<std::ptrdiff_t>(index));
    return Applied{index, "deleted cell"};
  }
  Cell& slot = nb.cells[index];
  if (!slot) slot.emplace();  // a null cell becomes an object once it is given a source
  RawObject& cell = *slot;
  cell["source"] = sourceLines(a.NewSource);
  if (!a.CellType.empty()) cell["cell_type"] = json::QuoteString(a.CellType);
  // Only code cells carry outputs; markdown and raw cells may not have them at all.
  const std::string type = CellType(cell);
  // The type is looked at after a possible retype, so turning a code cell into markdown drops its
  // outputs as well.
  if (type == "markdown" || type == "raw") {
    cell.erase("outputs");
    cell.erase("execution_count");
  } else {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  }
  return Applied{index, "replaced cell source"};
}

struct NotebookPlan {
  notebookArgs args;
  std::string path;
  std::string old_bytes;
  std::string new_bytes;
  Applied applied;
  size_t cell_count = 0;
};

class NotebookEdit final : public tool::Tool, public tool::Previewer {
 public:
  NotebookEdit(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "notebook_edit"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  // Nothing is written until the plan is complete. The guarded write can still refuse, for example
  // when a tracked conversation has not read the notebook, and the error then carries the path.
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    NotebookPlan plan = VUSK_TRY(Plan(args, true));
    tool::CallContext confined = confinedContext(ctx, roots_);
    if (auto s = filecas::GuardedWrite(confined.guard, plan.path, plan.new_bytes, 0644);
        !s.ok()) {
      return Error::Wrap("write " + plan.path, s.error());
    }
    return fmt::format("{} in {} (cell {}; {} cells total)", plan.applied.action, plan.path,
                       plan.applied.index, plan.cell_count);
  }

  // Skips the root check, so a notebook outside the roots can be shown as a diff although Execute
  // would refuse it.
  Result<diff::Change> Preview(std::string_view args) const override {
    NotebookPlan plan = VUSK_TRY(Plan(args, false));
    return diff::Build(plan.path, plan.old_bytes, plan.new_bytes, diff::kKindModify);
  }

 private:
  // The order matters: the path is resolved first because the later checks work on the resolved
  // path, and with check_roots set the confinement is tested before the file is read. The
  // stored-key refusal stands outside that condition and so holds for previews too.
  Result<NotebookPlan> Plan(std::string_view raw, bool check_roots) const {
    NotebookPlan plan;
    plan.args = VUSK_TRY(parseNotebookArgs(raw));
    plan.path = resolveIn(work_dir_, plan.args.Path);
    VUSK_TRY(refuseStoredKeyFile(plan.path));
    if (check_roots) VUSK_TRY(confine(roots_, plan.path));
    auto bytes = ReadSourceFile(plan.path);
    if (!bytes.ok()) return Error::Wrap("read " + plan.path, std::move(bytes).error());
    plan.old_bytes = std::move(bytes).value();
    auto nb = parseNotebook(plan.old_bytes);
    if (!nb.ok()) return Error::Wrap(plan.path, std::move(nb).error());
    plan.applied = VUSK_TRY(applyNotebookEdit(*nb, plan.args));
    // Counted after the edit: deleting one of 3 cells reports 2.
    plan.cell_count = nb->cells.size();
    plan.new_bytes = nb->marshal();
    return plan;
  }

  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewNotebookEdit(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<NotebookEdit>(std::move(roots), std::move(workDir));
}

tool::ToolPtr BindNotebookEdit(const Workspace& ws, const std::vector<std::string>& roots) {
  return NewNotebookEdit(roots, ws.Dir);
}

}  // namespace vusk::builtin
