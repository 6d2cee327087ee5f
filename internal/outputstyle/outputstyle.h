// Output styles: named instructions on how the agent communicates, added after the base system
// prompt or put in its place.
//
// The assembly resolves the configured style against the folders of `Dirs` and applies it to
// the prompt it builds; the chat screen lists the styles for its style picker. Three styles are
// built in; a style file of the same name (letter case aside) replaces one, and a folder later
// in the list overrides an earlier one. Nothing is cached: every call reads the folders afresh.
//
//   if (auto style = outputstyle::Resolve(cfg_name, outputstyle::Dirs())) {
//     prompt = outputstyle::Apply(prompt, *style);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::outputstyle {

struct OutputStyle {
  std::string Name;         // compared without regard to letter case
  std::string Description;  // one line
  std::string Body;         // the instructions, trimmed
  bool KeepCoding = true;   // true: added after the base prompt; false: replaces it
  bool Builtin = false;
  std::string Path;  // the file it came from; empty for built-in styles
};

// The style folders in reading order: under the home directory (when known), then under the
// current directory.
std::vector<std::string> Dirs();

// The most the style files of one listing hold together: many links to one big style must not
// fill the memory. Files past it are not read.
inline constexpr std::size_t kMaxListedStyleBytes = std::size_t{16} << 20;

// Every style of the folders plus the built-in ones, sorted by Name in byte order.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);

// The style called `name` (trimmed, any letter case); none for an empty name or "default".
std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs);

// The system prompt with the style applied.
std::string Apply(std::string_view base, const OutputStyle& style);

}  // namespace vusk::outputstyle
