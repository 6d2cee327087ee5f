// Loading commands folders and expanding a command's placeholders.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/command/command.h"
#include "internal/config/paths.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/real_path.h"
#include "internal/frontmatter/frontmatter.h"

namespace vusk::command {
namespace {

// Falls back to the path as given when it can't be resolved, so a folder still has a key in the
// visited set.
std::string resolved(const std::string& path) { return fileutil::RealPath(path).value_or(path); }

// The size test comes first because a shorter name would make the substr start wrap around. The
// extension is compared without regard to case.
bool isMarkdown(std::string_view name) {
  return name.size() >= 3 && ToLowerASCII(name.substr(name.size() - 3)) == ".md";
}

// Under root "/c" the file "/c/git/commit.md" becomes "git:commit". When no relative path can be
// made, only the last path element is used.
std::string commandName(const std::string& root, const std::string& path) {
  std::optional<std::string> rel = fileutil::RelPath(root, path);
  std::string name = rel ? *rel : fileutil::Base(path);
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  for (char& c : name) {
    if (c == '/') c = ':';
  }
  return name;
}

// Fills only what the text itself holds; Name and Source are left for the caller to set. A missing
// frontmatter key gives an empty field, not an error.
Command parseText(std::string_view text) {
  frontmatter::Document doc = frontmatter::Split(frontmatter::NormalizeText(text));
  auto meta = [&](const char* key) {
    auto it = doc.meta.find(key);
    return it == doc.meta.end() ? std::string() : it->second;
  };
  Command c;
  c.Description = meta("description");
  c.ArgHint = meta("argument-hint");
  c.Body = std::string(TrimSpace(doc.body));
  return c;
}

// Walks one root folder. The table, errors and byte count are shared by the walks of all roots,
// while visited, budget and stopped belong to one root. A file stored under a name already in the
// table replaces the earlier command.
struct Walk {
  std::string root;
  // Resolved paths of the folders entered, seeded with the root, so a link back up the tree is not
  // followed again.
  std::set<std::string> visited;
  std::map<std::string, Command>* table;
  std::vector<std::string>* errors;
  std::size_t limit;
  std::size_t budget;  // entries left to examine below `root`
  const skill::ProjectPlaces* places;  // non-null: files are read only where they allow
  std::size_t* loaded_bytes;  // the bodies of every folder so far
  bool stopped = false;

  void dir(const std::string& folder) {
    for (const fileutil::DirEntry& e : fileutil::ListDirResolved(folder)) {
      // A nested call may have used up the budget. Without this test every folder on the way back
      // up would report the same error again.
      if (stopped) return;
      // Every entry counts, not just Markdown files. With a limit of 2, two entries are examined
      // and the error appears only if a third exists.
      if (budget == 0) {
        stopped = true;
        errors->push_back(root + ": more than " + std::to_string(limit) +
                          " entries, the rest skipped");
        return;
      }
      --budget;
      const std::string path = folder + "/" + e.name;
      if (e.kind == fileutil::EntryKind::kDir) {
        if (visited.insert(resolved(path)).second) dir(path);
      } else if (e.kind == fileutil::EntryKind::kFile && isMarkdown(e.name)) {
        file(path);
      }
    }
  }

  void file(const std::string& path) {
    const std::string name = commandName(root, path);
    // The cast matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative and pass
    // for a control character.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      // Listed in a menu it would drive the terminal; the error shows the name escaped.
      errors->push_back(Quote(path) + ": the name holds control characters");
      return;
    }
    if (places != nullptr && !places->Allows(path)) {
      errors->push_back(path + ": links out of the project");
      return;
    }
    auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxCommandFileBytes});
    if (!text.ok()) {
      errors->push_back(text.error().Text());
      return;
    }
    // The whole file counts here, frontmatter included. A file left out adds nothing to the total,
    // so a smaller one after it may still be loaded.
    if (*loaded_bytes + text->size() > kMaxLoadedCommandBytes) {
      errors->push_back(path + ": left out, the commands are past " +
                        std::to_string(kMaxLoadedCommandBytes) + " bytes");
      return;
    }
    *loaded_bytes += text->size();
    Command c = parseText(*text);
    c.Name = name;
    c.Source = path;
    (*table)[c.Name] = std::move(c);
  }
};

}  // namespace

// Problems don't stop the load: the result can hold both commands and an error that joins all
// messages with "; ". Folders are walked in the order given, so a later one wins a name clash.
Loaded Load(const std::vector<std::string>& dirs, std::size_t max_entries,
            const std::string& project_root) {
  std::map<std::string, Command> table;
  std::vector<std::string> errors;
  const std::string project =
      project_root.empty() ? std::string() : fileutil::CleanPath(config::AbsPath(project_root));
  // With no project root this is false for every folder, and no walk gets a places check.
  auto in_project = [&](const std::string& root) {
    const std::optional<std::string> rel =
        project.empty() ? std::nullopt : fileutil::RelPath(project, root);
    return rel && fileutil::IsBelow(*rel);
  };
  std::vector<std::string> roots;
  std::vector<std::string> places_roots = {project};
  for (const std::string& given : dirs) {
    if (TrimSpace(given).empty()) continue;
    const std::string root = fileutil::CleanPath(config::AbsPath(given));
    if (!root.starts_with("/")) continue;
    roots.push_back(root);
    if (!in_project(root)) places_roots.push_back(root);  // the user's own folders
  }
  // Built after the loop because it needs the complete list of the user's own folders.
  const skill::ProjectPlaces places = skill::ProjectPlaces::Of(places_roots, config::userHomeDir());
  std::size_t loaded_bytes = 0;
  for (const std::string& root : roots) {
    // The values follow the field order of Walk. The entry limit goes in twice, once for the
    // message and once as the budget that is counted down.
    Walk walk{root,        {resolved(root)}, &table, &errors, max_entries, max_entries,
              in_project(root) ? &places : nullptr, &loaded_bytes};
    walk.dir(root);
  }
  Loaded out;
  for (auto& [_, c] : table) out.commands.push_back(std::move(c));
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    out.err = Error::New("command load: " + joined);
  }
  return out;
}

// Makes one pass from left to right and never rescans inserted words, so an argument containing
// "$1" stays as typed. With the words "a" and "b", "Fix $1 in $$HOME" gives "Fix a in $HOME".
std::string Command::Render(const std::vector<std::string>& words) const {
  std::string out;
  out.reserve(std::min(Body.size(), kMaxRenderedBytes));
  std::string_view body = Body;
  // Call this only when out is longer than the limit, since it reads the byte at that index. If
  // that byte continues a character, it steps back to the lead byte and drops the whole character.
  auto cut = [&out] {
    // At a character boundary, so the text stays valid UTF-8.
    size_t at = kMaxRenderedBytes;
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
    out.resize(at);
    return out + "\n[expansion cut at " + std::to_string(kMaxRenderedBytes) + " bytes]";
  };
  for (size_t i = 0; i < body.size();) {
    if (out.size() > kMaxRenderedBytes) return cut();
    if (body[i] != '$' || i + 1 >= body.size()) {
      out += body[i++];
      continue;
    }
    std::string_view rest = body.substr(i + 1);
    if (rest[0] == '$') {
      out += '$';
      i += 2;
    } else if (rest.starts_with("ARGUMENTS")) {
      out += Join(words, " ");
      // One for the dollar sign and nine for the word; text directly after it is copied as usual.
      i += 1 + 9;
    } else if (rest[0] >= '0' && rest[0] <= '9') {
      // Takes the whole run of digits, so "$12" is the twelfth word and not the first followed by
      // "2".
      size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      // Positions past the words (or too long to be one) expand to nothing.
      std::string_view digits = rest.substr(0, n);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      // Eighteen digits fit in an unsigned long long, so stoull can't throw. "$007" is word 7, and
      // "$0" expands to nothing.
      if (digits.size() <= 18) {
        const unsigned long long pos = std::stoull(std::string(digits));
        if (pos >= 1 && pos <= words.size()) out += words[pos - 1];
      }
      i += 1 + n;
    } else {
      out += '$';
      ++i;
    }
  }
  // The last expansion may have crossed the limit after the loop's own test.
  if (out.size() > kMaxRenderedBytes) return cut();
  return out;
}

}  // namespace vusk::command
