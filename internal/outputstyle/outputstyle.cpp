#include "internal/outputstyle/outputstyle.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "internal/fileutil/read.h"
#include "internal/frontmatter/frontmatter.h"
#include "internal/frontmatter/text.h"

namespace vusk::outputstyle {
namespace {

constexpr std::size_t kMaxStyleFileBytes = std::size_t{1} << 20;

namespace fs = std::filesystem;
using frontmatter::ToLower;
using frontmatter::TrimSpace;

const std::vector<OutputStyle>& BuiltinStyles() {
  static const std::vector<OutputStyle> kStyles = {
      {"explanatory", "Explain non-obvious implementation choices as you go",
       "Communication style — Explanatory: as you work, surface the reasoning behind "
       "non-obvious choices. After a substantive change, add a short \"## Insight\" note "
       "covering the key trade-off or why an alternative was rejected. Teach the why, not just "
       "the what; keep it brief.",
       true, true, ""},
      {"learning", "Collaborate and leave TODO(human) stubs for the user to complete",
       "Communication style — Learning: work collaboratively rather than doing everything. "
       "When a meaningful implementation decision comes up, pause and ask the user to make the "
       "call. For the most instructive pieces, write the surrounding code but leave a small, "
       "clearly-marked `TODO(human)` stub with a one-line description for the user to "
       "implement themselves.",
       true, true, ""},
      {"concise", "Terse replies: minimal prose, code and bullets only",
       "Communication style — Concise: keep replies terse. No preamble or postamble, no "
       "restating the request. Prefer code and short bullet points over paragraphs; answer in "
       "the fewest words that are still clear.",
       true, true, ""},
  };
  return kStyles;
}

// A style file is read only when it is a regular file of at most 1 MiB: a FIFO or device in a
// style folder must not hang or flood the build of a session. A path relative to the current
// directory names a file of the project, which may be hostile: it is read only where it
// resolves inside the current directory, so a link cannot put another file into the prompt.
bool ReadWholeFile(const fs::path& path, std::string& out) {
  auto text = fileutil::ReadRegularFile(
      path.string(),
      {.max_bytes = kMaxStyleFileBytes, .beneath = path.is_relative() ? "." : ""});
  if (!text.ok()) return false;
  out = std::move(*text);
  return true;
}

bool KeepCodingValue(const std::map<std::string, std::string>& meta) {
  auto it = meta.find("keep-coding-instructions");
  if (it == meta.end() || it->second.empty()) return true;
  std::string v = ToLower(TrimSpace(it->second));
  return !(v == "false" || v == "no" || v == "off" || v == "0");
}

// A style file, or nothing when it cannot be read or has no instructions.
std::optional<OutputStyle> ParseFile(const fs::path& path, std::string_view file_name) {
  std::string text;
  if (!ReadWholeFile(path, text)) return std::nullopt;
  frontmatter::Document doc = frontmatter::Split(text);
  std::string_view body = TrimSpace(doc.body);
  if (body.empty()) return std::nullopt;
  OutputStyle style;
  auto name = doc.meta.find("name");
  style.Name = name != doc.meta.end() && !name->second.empty()
                   ? name->second
                   : std::string(file_name.substr(0, file_name.size() - 3));
  // Shown in the style picker as it is, such a name would drive the terminal.
  if (std::any_of(style.Name.begin(), style.Name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  if (auto d = doc.meta.find("description"); d != doc.meta.end()) style.Description = d->second;
  style.Body = std::string(body);
  style.KeepCoding = KeepCodingValue(doc.meta);
  style.Path = path.string();
  return style;
}

// Non-directory entries of `dir` ending in ".md", in ascending name order; empty when the
// folder cannot be read.
std::vector<std::string> StyleFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The entry's own type, as the folder lists it: a link to a folder is not a folder here.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) names.push_back(name);
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> Dirs() {
  static constexpr const char* kFolders[] = {".claude", ".agent", ".agents", ".vusk"};
  std::vector<std::string> dirs;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    for (const char* f : kFolders) dirs.push_back((fs::path(home) / f / "output-styles").string());
  }
  for (const char* f : kFolders) dirs.push_back((fs::path(f) / "output-styles").string());
  return dirs;
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  std::map<std::string, OutputStyle> by_name;
  for (const auto& s : BuiltinStyles()) by_name[ToLower(s.Name)] = s;
  std::size_t budget = kMaxListedStyleBytes;
  for (const auto& dir : dirs) {
    for (const auto& file_name : StyleFileNames(dir)) {
      auto style = ParseFile(fs::path(dir) / file_name, file_name);
      if (!style) continue;
      if (style->Body.size() > budget) break;
      budget -= style->Body.size();
      by_name[ToLower(style->Name)] = std::move(*style);
    }
  }
  std::vector<OutputStyle> out;
  out.reserve(by_name.size());
  for (auto& [key, style] : by_name) out.push_back(std::move(style));
  std::stable_sort(out.begin(), out.end(),
                   [](const OutputStyle& a, const OutputStyle& b) { return a.Name < b.Name; });
  return out;
}

std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  std::string want = ToLower(TrimSpace(name));
  if (want.empty() || want == "default") return std::nullopt;
  for (auto& style : List(dirs)) {
    if (ToLower(style.Name) == want) return std::move(style);
  }
  return std::nullopt;
}

std::string Apply(std::string_view base, const OutputStyle& style) {
  if (TrimSpace(style.Body).empty()) return std::string(base);
  if (style.KeepCoding && !TrimSpace(base).empty()) {
    std::string out(base);
    out.append("\n\n");
    out.append(style.Body);
    return out;
  }
  return style.Body;
}

}  // namespace vusk::outputstyle
