// The way back from what the model was shown to what is on disk: a listing of a redacted case
// reaches the model as "当事人甲身份证.txt" and the model opens the file by that name.
#include <algorithm>
#include <functional>
#include <set>

#include "internal/base/json.h"
#include "internal/outbound/outbound.h"

namespace vusk::outbound {
namespace {

// Enough for a folder named after a case's five parties with a few names each.
constexpr size_t kMaxSpellings = 256;

// Keys match exactly or by suffix, and case counts: "file_path" is a path key, "filename" is not.
bool PathKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"path", "file", "dir", "directory", "folder", "root", "cwd"};
  if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) return true;
  return key.ends_with("_path") || key.ends_with("_file") || key.ends_with("_dir");
}

bool PathListKey(std::string_view key) { return key == "paths" || key == "files" || key.ends_with("_paths"); }

}  // namespace

// Cuts text into pseudonyms, each with a pointer to its originals, and the plain runs between
// them, so joining the pieces gives the text back. "当事人甲身份证.txt" becomes the pseudonym "当事人甲" and
// the plain piece "身份证.txt". Where several pseudonyms match at one position, the first in
// replacements_ wins, so that order decides when one begins with another. The pointers refer into
// originals_ and must not outlive the guard.
std::vector<Guard::Piece> Guard::Pieces(std::string_view text) const {
  std::vector<Piece> out;
  size_t done = 0;
  for (size_t i = 0; i < text.size();) {
    const auto r = std::find_if(replacements_.begin(), replacements_.end(),
                                [&](const std::string& p) { return text.substr(i).starts_with(p); });
    if (r == replacements_.end()) {
      ++i;
      continue;
    }
    if (i > done) out.push_back({std::string(text.substr(done, i - done))});
    out.push_back({*r, &originals_.at(*r)});
    i += r->size();
    done = i;
  }
  if (done < text.size()) out.push_back({std::string(text.substr(done))});
  return out;
}

// Every way to put the pseudonyms of one path component back, the first originals first, and
// last the component as written; the component alone when it holds none.
std::vector<std::string> Guard::Spellings(std::string_view component) const {
  const std::vector<Piece> pieces = Pieces(component);
  if (std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.originals != nullptr; })) {
    return {std::string(component)};
  }
  std::vector<std::string> spellings = {""};
  for (const Piece& piece : pieces) {
    std::vector<std::string> next;
    for (const std::string& s : spellings) {
      if (piece.originals == nullptr) {
        next.push_back(s + piece.text);
        continue;
      }
      for (const std::string& o : *piece.originals) {
        // The spellings multiply: two pseudonyms with 2 and 3 originals make 6. Past the limit,
        // further combinations are dropped; plain pieces need no check because they add none.
        if (next.size() < kMaxSpellings) next.push_back(s + o);
      }
    }
    spellings = std::move(next);
  }
  // Added after the limit has been applied, so the name as written stays a candidate however many
  // combinations there are.
  spellings.push_back(std::string(component));
  return spellings;
}

// Takes the first original of each pseudonym without checking it against anything; RestoreFound
// falls back on this.
std::string Guard::RestoreText(std::string_view text) const {
  if (replacements_.empty()) return std::string(text);
  std::string out;
  for (const Piece& piece : Pieces(text)) out += piece.originals ? piece.originals->front() : piece.text;
  return out;
}

// Picks the originals that make the restored text occur in `within`. If P stands for "Ann" or
// "Annie" and `within` is "Annie left early", "P left" first tries "Ann", which occurs, then "Ann
// left", which does not, and so steps back to "Annie left".
std::string Guard::RestoreFound(std::string_view text, std::string_view within) const {
  if (replacements_.empty()) return std::string(text);
  const std::vector<Piece> pieces = Pieces(text);
  // Depth first, the first originals first, leaving every way whose start does not stand in
  // `within`; bounded, so a long text of many names cannot take long.
  size_t tries = 0;
  std::string found;
  std::function<bool(size_t, const std::string&)> walk = [&](size_t at, const std::string& built) {
    // Once the count passes 4096, every further call returns false, so the whole search unwinds
    // and the fallback is used.
    if (++tries > kMaxSpellings * 16 || within.find(built) == std::string_view::npos) return false;
    if (at == pieces.size()) {
      found = built;
      return true;
    }
    if (pieces[at].originals == nullptr) return walk(at + 1, built + pieces[at].text);
    for (const std::string& o : *pieces[at].originals) {
      if (walk(at + 1, built + o)) return true;
    }
    return false;
  };
  return walk(0, "") ? found : RestoreText(text);
}

// Besides the mask characters, this looks for pseudonyms that originals_ knows but replacements_
// lacks. Pieces never matches those, so the restoring methods would leave them in the text.
bool Guard::HoldsMask(std::string_view text) const {
  if (text.find("█") != std::string_view::npos || text.find("****") != std::string_view::npos) return true;
  for (const auto& [replacement, originals] : originals_) {
    if (std::find(replacements_.begin(), replacements_.end(), replacement) == replacements_.end() &&
        text.find(replacement) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Guard::OriginalsOf(std::string_view replacement) const {
  // The test comes before at(), which would throw for an unknown pseudonym.
  if (std::find(replacements_.begin(), replacements_.end(), replacement) == replacements_.end()) return {};
  return originals_.at(std::string(replacement));
}

// Works from left to right, and each component is settled before the next is tried beneath it.
// Empty components are kept, so "/a/b" splits into "", "a" and "b" and gets its leading slash
// back.
Result<std::string> Guard::RestorePath(std::string_view path, const PathExists& exists) const {
  if (replacements_.empty() || path.empty()) return std::string(path);
  std::vector<std::string_view> components;
  for (size_t pos = 0;;) {
    const size_t slash = path.find('/', pos);
    components.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string restored;
  for (size_t c = 0; c < components.size(); ++c) {
    const std::string_view component = components[c];
    const std::string prefix = restored;  // the folders before this component, as on disk
    if (c > 0) restored += "/";
    const std::vector<std::string> spellings = Spellings(component);
    // A single spelling means there is nothing to choose, so the disk is not asked.
    if (spellings.size() == 1) {
      restored += component;
      continue;
    }
    // A set, so that equal spellings count once and only truly different names on disk make the
    // path ambiguous.
    std::set<std::string> existing;
    for (const std::string& s : spellings) {
      if (exists && exists(c == 0 ? s : prefix + "/" + s)) existing.insert(s);
    }
    if (existing.size() > 1) return Error::New(std::string(kAmbiguousPathText));
    // When nothing exists, as for a file about to be created, the first originals are used. The
    // same happens when `exists` is an empty function.
    restored += existing.empty() ? spellings.front() : *existing.begin();
  }
  return restored;
}

// Restores only strings under path keys, at any depth of nested objects and arrays; text under
// other keys keeps its pseudonyms. One ambiguous path fails the whole call.
Result<std::string> Guard::RestorePathArguments(std::string_view json_arguments, const PathExists& exists) const {
  if (replacements_.empty()) return std::string(json_arguments);
  auto parsed = json::Parse(json_arguments);
  if (!parsed.ok() || !parsed->is_object()) return std::string(json_arguments);
  json::Value v = std::move(*parsed);
  bool changed = false;
  auto restore = [&](json::Value& s) -> Status {
    if (!s.is_string()) return Ok();
    const std::string before = s.get<std::string>();
    std::string after = VUSK_TRY(RestorePath(before, exists));
    if (after != before) {
      s = std::move(after);
      changed = true;
    }
    return Ok();
  };
  std::function<Status(json::Value&)> walk = [&](json::Value& node) -> Status {
    if (node.is_object()) {
      for (auto& [key, item] : node.items()) {
        if (PathKey(key)) {
          VUSK_TRY(restore(item));
        } else if (PathListKey(key) && item.is_array()) {
          for (json::Value& e : item) VUSK_TRY(restore(e));
        } else {
          VUSK_TRY(walk(item));
        }
      }
    } else if (node.is_array()) {
      for (json::Value& item : node) VUSK_TRY(walk(item));
    }
    return Ok();
  };
  VUSK_TRY(walk(v));
  // Unchanged arguments go back exactly as they came, without being written anew from the parsed
  // value.
  if (!changed) return std::string(json_arguments);
  return json::Write(v);
}

}  // namespace vusk::outbound
