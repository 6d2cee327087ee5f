#include "internal/config/save_merge.h"

#include <algorithm>
#include <optional>
#include <set>

#include <toml++/toml.h>

#include "internal/config/render.h"
#include "internal/config/save.h"
#include "internal/config/toml_decode.h"
#include "internal/config/toml_path_edit.h"

namespace vusk::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Settings only the user file holds: the loader reads them from there alone.
const std::vector<TomlPath>& UserOnlyPaths() {
  static const std::vector<TomlPath> paths = {{"credentials_store"}, {"agent", "auto_plan"}};
  return paths;
}

// Lists whose absence means something else than an empty list: the document no longer holding
// one removes the key rather than writing [].
bool IsOptionalList(const TomlPath& path) {
  if (path == TomlPath{"agent", "keep"}) return true;
  return path.size() == 3 && path[0] == "providers" && isTOMLIndexSegment(path[1]) &&
         path[2] == "vision_models";
}

// A document as the complete render writes it: the text, its parsed table and its spans.
struct Rendered {
  std::string text;
  toml::table table;
  TomlSpans spans;
};

const toml::node* At(const toml::table& t, const TomlPath& path) {
  const toml::node* n = &t;
  for (const std::string& key : path) {
    const toml::table* tbl = n->as_table();
    if (tbl == nullptr || (n = tbl->get(key)) == nullptr) return nullptr;
  }
  return n;
}

void Erase(toml::table& t, const TomlPath& path) {
  toml::table* tbl = &t;
  for (size_t k = 0; k + 1 < path.size() && tbl != nullptr; ++k) {
    toml::node* n = tbl->get(path[k]);
    tbl = n == nullptr ? nullptr : n->as_table();
  }
  if (tbl != nullptr) tbl->erase(path.back());
}

bool NodesEqual(const toml::node* a, const toml::node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->type() != b->type()) return false;
  switch (a->type()) {
    case toml::node_type::table: return *a->as_table() == *b->as_table();
    case toml::node_type::array: return *a->as_array() == *b->as_array();
    case toml::node_type::string: return a->as_string()->get() == b->as_string()->get();
    case toml::node_type::integer: return a->as_integer()->get() == b->as_integer()->get();
    case toml::node_type::floating_point:
      return a->as_floating_point()->get() == b->as_floating_point()->get();
    case toml::node_type::boolean: return a->as_boolean()->get() == b->as_boolean()->get();
    case toml::node_type::date: return a->as_date()->get() == b->as_date()->get();
    case toml::node_type::time: return a->as_time()->get() == b->as_time()->get();
    case toml::node_type::date_time: return a->as_date_time()->get() == b->as_date_time()->get();
    default: return false;
  }
}

bool IsTable(const toml::node* n) { return n != nullptr && n->is_table() && !n->as_table()->is_inline(); }

// An array written as [[...]] blocks.
bool IsTableArray(const toml::node* n) {
  if (n == nullptr || !n->is_array() || n->as_array()->empty()) return false;
  for (const toml::node& e : *n->as_array()) {
    if (!IsTable(&e)) return false;
  }
  return true;
}

// The empty form of a value that the document no longer sets.
Result<std::string> EmptyForm(const toml::node& n, const TomlPath& path) {
  switch (n.type()) {
    case toml::node_type::string: return std::string("\"\"");
    case toml::node_type::integer: return std::string("0");
    case toml::node_type::floating_point: return std::string("0.0");
    case toml::node_type::boolean: return std::string("false");
    case toml::node_type::array: return std::string("[]");
    default: return Error::New("cannot clear " + tomlPathText(path));
  }
}

// The first path where two tables differ.
TomlPath FirstDifference(const toml::table& a, const toml::table& b, TomlPath at = {}) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a) keys.insert(std::string(k.str()));
  for (const auto& [k, v] : b) keys.insert(std::string(k.str()));
  for (const std::string& k : keys) {
    const toml::node* x = a.get(k);
    const toml::node* y = b.get(k);
    if (NodesEqual(x, y)) continue;
    at.push_back(k);
    if (x != nullptr && y != nullptr && x->is_table() && y->is_table()) {
      return FirstDifference(*x->as_table(), *y->as_table(), at);
    }
    const toml::array* xa = x == nullptr ? nullptr : x->as_array();
    const toml::array* ya = y == nullptr ? nullptr : y->as_array();
    if (xa != nullptr && ya != nullptr && xa->size() == ya->size()) {
      for (size_t i = 0; i < xa->size(); ++i) {
        const toml::table* xt = (*xa)[i].as_table();
        const toml::table* yt = (*ya)[i].as_table();
        if (xt == nullptr || yt == nullptr || *xt == *yt) continue;
        at.push_back(tomlIndexSegment(i));
        return FirstDifference(*xt, *yt, at);
      }
    }
    return at;
  }
  return at;
}

Result<Rendered> Render(const Config& cfg, bool project) {
  Rendered r;
  r.text = RenderTOMLForScope(&cfg, std::string(kRenderScopeFull));
  r.table = VUSK_TRY(parseTOMLText(r.text, "rendered settings"));
  r.spans = VUSK_TRY(scanTOMLSpans(r.text));
  if (project) {
    for (const TomlPath& p : UserOnlyPaths()) Erase(r.table, p);
  }
  return r;
}

// Walks the file's and the document's settings side by side and records each change in the
// editor. Paths into the file (`f`) and into the rendered document (`d`) differ only in the
// indexes of array entries.
class Planner {
 public:
  Planner(TomlTextEditor& editor, const Rendered& doc) : ed_(editor), doc_(doc) {}

  Status Tables(const toml::table& a, const toml::table& b, const TomlPath& f, const TomlPath& d) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : b) keys.emplace_back(k.str());
    for (const auto& [k, v] : a) {
      if (!b.contains(k.str())) keys.emplace_back(k.str());
    }
    for (const std::string& key : keys) {
      TomlPath fk = f, dk = d;
      fk.push_back(key);
      dk.push_back(key);
      VUSK_TRY(Key(a.get(key), b.get(key), fk, dk));
    }
    return Ok();
  }

  // Writes `value` at `path` when the text does not hold the key and nothing wrote it yet.
  Status Force(const TomlPath& path, const std::string& value) {
    if (touched_.count(path) || ed_.Holds(path)) return Ok();
    return Set(path, value);
  }

 private:
  Status Key(const toml::node* a, const toml::node* b, const TomlPath& f, const TomlPath& d) {
    if (IsTable(a) && IsTable(b)) return Tables(*a->as_table(), *b->as_table(), f, d);
    if ((IsTableArray(a) || IsTableArray(b)) && (a == nullptr || IsTableArray(a)) &&
        (b == nullptr || IsTableArray(b))) {
      return Arrays(a, b, f, d);
    }
    if (NodesEqual(a, b)) return Ok();
    if (b == nullptr) {
      // A table (a language server, a price) goes; a value keeps its line with the empty form.
      if (a->is_table()) return ed_.RemoveTable(f);
      if (IsOptionalList(d)) return ed_.RemoveKey(f);
      return Set(f, VUSK_TRY(EmptyForm(*a, f)));
    }
    if (IsTable(b)) {
      if (a != nullptr) return Error::New("cannot change " + tomlPathText(f) + " from a value to a table");
      // A table nobody wrote yet comes whole, as rendered with its comments.
      if (!ed_.Holds(f) && HasSection(d)) return ed_.AddTable(f, VUSK_TRY(BlockText(d)));
      return Tables(toml::table{}, *b->as_table(), f, d);
    }
    return Set(f, VUSK_TRY(ValueText(d)));
  }

  Status Arrays(const toml::node* a_node, const toml::node* b_node, const TomlPath& f,
                const TomlPath& d) {
    if (NodesEqual(a_node, b_node)) return Ok();
    std::vector<const toml::table*> a, b;
    if (a_node != nullptr) {
      for (const toml::node& e : *a_node->as_array()) a.push_back(e.as_table());
    }
    if (b_node != nullptr) {
      for (const toml::node& e : *b_node->as_array()) b.push_back(e.as_table());
    }
    // A text without the array has the built-in entries; the document's replace them whole.
    if (!ed_.Holds(f)) {
      if (b.empty()) return Set(f, "[]");
      for (size_t j = 0; j < b.size(); ++j) {
        TomlPath dj = d;
        dj.push_back(tomlIndexSegment(j));
        VUSK_TRY(ed_.AppendElement(f, VUSK_TRY(BlockText(dj))));
      }
      return Ok();
    }
    // Entries are told apart by their index in the text, so the text must hold them as blocks.
    if (ed_.ElementCount(f) != a.size()) {
      return Error::New("cannot change " + tomlPathText(f) + " in place: its entries are not " +
                        std::to_string(a.size()) + " [[...]] blocks");
    }
    // Entries with names pair by name, so a removed provider takes its own block along;
    // otherwise by position.
    std::vector<std::pair<size_t, size_t>> pairs;
    std::vector<bool> kept(a.size(), false), matched(b.size(), false);
    if (std::optional<std::vector<std::string>> an = Names(a), bn = Names(b); an && bn) {
      size_t last = 0;
      for (size_t j = 0; j < b.size(); ++j) {
        for (size_t i = 0; i < a.size(); ++i) {
          if ((*an)[i] != (*bn)[j]) continue;
          if (!pairs.empty() && i < last) {
            return Error::New("cannot change " + tomlPathText(f) + " in place: entries moved");
          }
          last = i;
          pairs.emplace_back(i, j);
          kept[i] = matched[j] = true;
        }
      }
    } else {
      for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        pairs.emplace_back(k, k);
        kept[k] = matched[k] = true;
      }
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!kept[i]) VUSK_TRY(ed_.RemoveElement(f, i));
    }
    for (const auto& [i, j] : pairs) {
      TomlPath fi = f, dj = d;
      fi.push_back(tomlIndexSegment(i));
      dj.push_back(tomlIndexSegment(j));
      VUSK_TRY(Tables(*a[i], *b[j], fi, dj));
    }
    for (size_t j = 0; j < b.size(); ++j) {
      if (matched[j]) continue;
      TomlPath dj = d;
      dj.push_back(tomlIndexSegment(j));
      VUSK_TRY(ed_.AppendElement(f, VUSK_TRY(BlockText(dj))));
    }
    return Ok();
  }

  // The entries' names when every entry has one and no two share it.
  static std::optional<std::vector<std::string>> Names(const std::vector<const toml::table*>& list) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const toml::table* t : list) {
      std::optional<std::string> name = (*t)["name"].value<std::string>();
      if (!name || !seen.insert(*name).second) return std::nullopt;
      names.push_back(*name);
    }
    return names;
  }

  Status Set(const TomlPath& f, const std::string& value) {
    touched_.insert(f);
    return ed_.Set(f, value);
  }

  Result<std::string> ValueText(const TomlPath& d) const {
    for (const TomlSpanEntry& e : doc_.spans.entries) {
      if (e.path == d) return doc_.text.substr(e.value_start, e.value_end - e.value_start);
    }
    return Error::New("the rendered settings have no " + tomlPathText(d));
  }

  bool HasSection(const TomlPath& d) const {
    for (const TomlSpanSection& s : doc_.spans.sections) {
      if (s.path == d) return true;
    }
    return false;
  }

  // The rendered tables at and under `d`, from the first header to the last line of them.
  Result<std::string> BlockText(const TomlPath& d) const {
    size_t start = std::string::npos, end = 0;
    for (size_t s = 1; s < doc_.spans.sections.size(); ++s) {
      const TomlSpanSection& sec = doc_.spans.sections[s];
      if (tomlPathHasPrefix(sec.path, d)) {
        if (start == std::string::npos) start = sec.header_start;
        end = sec.content_end;
      } else if (start != std::string::npos) {
        break;
      }
    }
    if (start == std::string::npos) return Error::New("the rendered settings have no " + tomlPathText(d));
    return doc_.text.substr(start, end - start);
  }

  TomlTextEditor& ed_;
  const Rendered& doc_;
  std::set<TomlPath> touched_;
};

}  // namespace

Result<Config> decodeConfigText(std::string_view text, bool normalise, const Config* under) {
  toml::table doc = VUSK_TRY(parseTOMLText(text, "config"));
  Config cfg = under != nullptr ? *under : Default();
  VUSK_TRY(decodeTOMLInto(doc, &cfg));
  if (normalise) normalizeConfigForEdit(&cfg);
  return cfg;
}

Result<std::string> editConfigText(std::string_view text, const Config& base, const Config& doc_in,
                                   const ConfigTextEditOptions& options) {
  Config doc = doc_in;
  normalizeConfigForEdit(&doc);
  Rendered from = VUSK_TRY(Render(base, false));
  Rendered to = VUSK_TRY(Render(doc, false));
  if (options.project) {
    for (const TomlPath& p : UserOnlyPaths()) {
      if (!NodesEqual(At(from.table, p), At(to.table, p))) {
        return Error::New(tomlPathText(p) + " is a user setting; a project file does not hold it");
      }
      Erase(from.table, p);
      Erase(to.table, p);
    }
  }
  TomlTextEditor editor = VUSK_TRY(TomlTextEditor::Open(text));
  Planner planner(editor, to);
  VUSK_TRY(planner.Tables(from.table, to.table, {}, {}));
  for (const auto& [path, value] : options.always) VUSK_TRY(planner.Force(path, value));
  std::string out = VUSK_TRY(editor.Text());
  // Other readers (Python's among them) refuse a byte-order mark; a file that is written anyway
  // goes without it.
  if (out != text && out.starts_with(kByteOrderMark)) out.erase(0, kByteOrderMark.size());

  // The edited text must read back as the document, in every setting.
  Result<Config> back = decodeConfigText(out, true, options.under);
  if (!back.ok()) return Error::Wrap("the edit would not read back", std::move(back).error());
  Rendered got = VUSK_TRY(Render(*back, options.project));
  if (!(got.table == to.table)) {
    return Error::New("the edit would not read back as intended: " +
                      tomlPathText(FirstDifference(got.table, to.table)));
  }
  return out;
}

}  // namespace vusk::config
