/*
 * Turns a command line pasted into one field into a program with arguments, and checks entries
 * before they are stored. NormalizePluginCommandLine first rules out entries that need no split,
 * then cuts the text into words, and lets shouldSplitPluginCommand judge whether the first word
 * can be the program. validatePlugin stands apart: it changes nothing and expects an entry that is
 * already normalised. The functions share no state beyond the constant runner list.
 */
#include "internal/config/mcp_command.h"

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// Names must be lower case and without an ending such as ".exe", because they are compared with
// the result of commandBase.
constexpr std::array<std::string_view, 17> kRunners = {
    "bun", "cmd", "deno", "docker", "go", "node", "npm", "npx", "pnpm",
    "powershell", "pwsh", "py", "python", "python3", "uv", "uvx", "yarn"};

bool IsUnicodeSpace(int32_t r) {
  std::string s;
  AppendRune(s, r);
  return TrimSpace(s).empty();
}

}  // namespace

std::string pluginEntryTransport(const PluginEntry& entry) {
  std::string t = TrimLower(entry.Type);
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "streamable-http") return "http";
  return t;
}

std::string commandBase(std::string_view word) {
  std::string w(word);
  std::replace(w.begin(), w.end(), '\\', '/');
  if (size_t slash = w.rfind('/'); slash != std::string::npos) w = w.substr(slash + 1);
  w = ToLower(w);
  // One pass in this order: "npx.cmd.exe" loses both endings, while "npx.exe.cmd" loses only
  // ".cmd" and stays "npx.exe".
  for (std::string_view ending : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (w.size() >= ending.size() && w.compare(w.size() - ending.size(), ending.size(), ending) == 0) {
      w.resize(w.size() - ending.size());
    }
  }
  return w;
}

bool knownMCPCommandRunner(std::string_view word) {
  const std::string base = commandBase(word);
  return std::find(kRunners.begin(), kRunners.end(), base) != kRunners.end();
}

std::pair<std::vector<std::string>, bool> splitPluginCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty argument ('') still counts as a word.
  bool in_word = false;
  char quote = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = DecodeRune(text, i);
    // The original bytes are copied, not a re-encoded character, so unusual input passes through
    // unchanged.
    std::string_view piece = text.substr(i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
    if (quote != 0) {
      // Only the quote character that opened the section closes it; blanks and the other quote are
      // plain text inside.
      if (r == quote) {
        quote = 0;
      } else {
        word.append(piece);
      }
      continue;
    }
    if (r == '"' || r == '\'') {
      quote = static_cast<char>(r);
      in_word = true;
      continue;
    }
    if (r >= 0 && IsUnicodeSpace(r)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word.append(piece);
    in_word = true;
  }
  if (quote != 0) return {{}, false};
  if (in_word) words.push_back(std::move(word));
  return {std::move(words), true};
}

// "/opt/My Tools/server --flag" stays whole: its first word "/opt/My" holds a slash and is no
// known runner.
bool shouldSplitPluginCommand(std::string_view command, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  if (!command.empty() && (command.front() == '"' || command.front() == '\'')) return true;
  if (knownMCPCommandRunner(words.front())) return true;
  return words.front().find_first_of("/\\") == std::string::npos;
}

std::pair<PluginEntry, bool> NormalizePluginCommandLine(PluginEntry entry) {
  entry.Command = std::string(TrimSpace(entry.Command));
  // Existing arguments mean the line was divided already, so blanks in the command then belong to
  // the program's path.
  if (pluginEntryTransport(entry) != "stdio" || !entry.Args.empty() ||
      entry.Command.find_first_of(" \t\r\n") == std::string::npos) {
    return {std::move(entry), false};
  }
  auto [words, ok] = splitPluginCommandLine(entry.Command);
  // A single word leaves the entry unsplit, so a lone quoted path keeps its quotes.
  if (!ok || words.size() < 2 || !shouldSplitPluginCommand(entry.Command, words)) {
    return {std::move(entry), false};
  }
  entry.Command = words.front();
  entry.Args.assign(words.begin() + 1, words.end());
  return {std::move(entry), true};
}

Status validatePlugin(const PluginEntry& entry) {
  if (TrimSpace(entry.Name).empty()) return Error::New("plugin: name is required");
  const std::string type = TrimLower(entry.Type);
  if (type.empty() || type == "stdio") {
    if (TrimSpace(entry.Command).empty()) {
      return Error::New("plugin " + Quote(entry.Name) + ": command is required for a stdio server");
    }
    return Ok();
  }
  if (type == "http" || type == "sse" || type == "streamable-http") {
    if (TrimSpace(entry.URL).empty()) {
      return Error::New("plugin " + Quote(entry.Name) + ": url is required for a " + entry.Type +
                        " server");
    }
    return Ok();
  }
  return Error::New("plugin " + Quote(entry.Name) + ": unknown type " + Quote(entry.Type) +
                    " (want stdio|http|sse)");
}

}  // namespace vusk::config
