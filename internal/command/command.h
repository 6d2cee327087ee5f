// Custom slash commands: reusable prompt templates kept as Markdown files in commands folders,
// and the slash_command tool through which the model expands a command (or a skill) by name.
//
// A file <folder>/git/commit.md is the command "git:commit"; its body may hold $1, $2, …
// (words by position), $ARGUMENTS (all words) and $$ (a dollar sign). Folders are given lowest
// precedence first, so a project's command hides a global one of the same name.
//
//   auto loaded = command::Load(config::CommandDirsForRoot(root));
//   if (loaded.err) report(*loaded.err);  // the readable commands are still there
//   registry.Add(command::NewSlashCommandTool(command::SlashEntries(skills, loaded.commands)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/skill/skill.h"
#include "internal/tool/tool.h"

namespace vusk::command {

// The most one expansion of a command produces.
inline constexpr std::size_t kMaxRenderedBytes = std::size_t{4} << 20;

struct Command {
  std::string Name;         // path below its commands folder without ".md", "/" made ":"
  std::string Description;  // front matter `description`
  std::string ArgHint;      // front matter `argument-hint`
  std::string Body;         // the template, trimmed
  std::string Source;       // path of the file

  // The body with $$, $ARGUMENTS and $<n> replaced from `words`; an expansion past
  // kMaxRenderedBytes stops there, with a line that says so.
  std::string Render(const std::vector<std::string>& words) const;
};

struct Loaded {
  std::vector<Command> commands;  // sorted by name
  // "command load: …" naming every file that could not be read; the rest still load.
  std::optional<Error> err;
};

// The most entries examined below one commands folder: a link to "/" must not walk the disk.
inline constexpr std::size_t kMaxCommandEntries = 20000;
// The biggest command file, and the most all loaded commands hold together (many links to one
// big file must not fill the memory).
inline constexpr std::size_t kMaxCommandFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLoadedCommandBytes = std::size_t{16} << 20;

// Every .md file anywhere below each folder (links followed, each folder walked once per
// commands folder); a later folder's command replaces an earlier one of the same name. A folder
// with more than `max_entries` entries below it loads what was found before the cut and reports
// the cut in the error. A folder inside `project_root` (non-empty) comes with the project, which
// may be hostile: its files are read only where skill::ProjectPlaces allows (the project, the
// other folders, visible folders of the home directory), so a link cannot hand the model a key.
Loaded Load(const std::vector<std::string>& dirs, std::size_t max_entries = kMaxCommandEntries,
            const std::string& project_root = {});

// One name the slash_command tool can expand.
struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::function<std::string(const std::vector<std::string>& words)> Render;
};

// One entry per skill (rendered for injection with the words as its arguments), then one per
// command, so a command hides a skill of the same name. The entries share the one listing: each
// skill's whole text is held once, not copied per entry.
std::vector<SlashEntry> SlashEntries(std::shared_ptr<const std::vector<skill::Skill>> skills,
                                     const std::vector<Command>& commands);
std::vector<SlashEntry> SlashEntries(std::vector<skill::Skill> skills, const std::vector<Command>& commands);

// The read-only slash_command tool over `entries` (names trimmed, one leading "/" dropped, empty
// names dropped, a later entry replacing an earlier one of the same name).
tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries);

}  // namespace vusk::command
