/*
 * Formats a tool call as one line for the transcript: a dot coloured by the tool's category, its
 * display name in bold, and its main argument cut to the width. A static table gives the verb,
 * argument key and category for known tool names; other names are shown as they are, without an
 * argument. Names and arguments are sanitised before the escape sequences are added around them.
 * The remaining helpers prepare and indent plain text.
 */
#include "internal/chat/toolcard.h"

#include <cmath>
#include <map>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

struct toolInfo {
  std::string_view verb, argKey, category;
};

const std::map<std::string_view, toolInfo>& toolTable() {
  static const std::map<std::string_view, toolInfo> table = {
      {"bash", {"Bash", "command", "exec"}},         {"bash_output", {"Output", "job_id", "read"}},
      {"kill_shell", {"Kill", "job_id", "proc"}},    {"wait", {"Wait", "", "proc"}},
      {"read_file", {"Read", "path", "read"}},       {"write_file", {"Write", "path", "write"}},
      {"edit_file", {"Update", "path", "write"}},    {"multi_edit", {"Update", "path", "write"}},
      {"move_file", {"Move", "source_path", "write"}}, {"delete_range", {"Update", "path", "write"}},
      {"delete_symbol", {"Update", "name", "write"}}, {"notebook_edit", {"Update", "path", "write"}},
      {"glob", {"Glob", "pattern", "read"}},         {"grep", {"Search", "pattern", "read"}},
      {"ls", {"List", "path", "read"}},              {"web_fetch", {"Fetch", "url", "read"}},
      {"web_search", {"Search", "query", "read"}},   {"complete_step", {"Step", "summary", ""}},
      {"task", {"Task", "description", ""}},
  };
  return table;
}

// Returns a pointer into the static table, valid for the life of the program, or null for an
// unknown name.
const toolInfo* lookup(std::string_view name) {
  auto it = toolTable().find(name);
  return it == toolTable().end() ? nullptr : &it->second;
}

// Elements that are not strings are skipped: ["a", 1, "b"] gives "a, b".
std::string argList(const json::Value& v) {
  if (!v.is_array()) return "";
  std::vector<std::string> parts;
  for (const json::Value& e : v) {
    if (e.is_string()) parts.push_back(e.get<std::string>());
  }
  return Join(parts, ", ");
}

std::string faint(std::string_view s) { return paint(activeCLITheme().faint, s); }

}  // namespace

std::string toolDot(std::string_view name) {
  const cliPalette& p = activeCLITheme();
  const toolInfo* info = lookup(name);
  std::string_view cat = info ? info->category : "";
  // Unknown tools and those with an empty category both end at the accent colour.
  const cliColor& c = cat == "exec"    ? p.warn
                      : cat == "proc"  ? p.toolProc
                      : cat == "read"  ? p.toolRead
                      : cat == "write" ? p.success
                                       : p.accent;
  return paint(c, "●");
}

// "mcp__files__read" becomes "read": after the prefix, the name is cut at the first "__". With
// nothing before or after that separator the name is not cut and goes to the table lookup as a
// whole.
std::string toolDisplayName(std::string_view name) {
  if (name.substr(0, 5) == "mcp__") {
    std::string_view rest = name.substr(5);
    size_t cut = rest.find("__");
    if (cut != std::string_view::npos && cut > 0 && cut + 2 < rest.size()) {
      return std::string(rest.substr(cut + 2));
    }
  }
  if (const toolInfo* info = lookup(name)) return std::string(info->verb);
  return std::string(name);
}

std::string toolHead(std::string_view name, std::string_view arg, int width) {
  std::string shown = tui::Sanitize(toolDisplayName(name));
  std::string head = colorEnabled() ? "\x1b[1m" + shown + "\x1b[0m" : shown;
  if (arg.empty()) return head;
  // Cells, not characters: a wide name (a tool server's Chinese tool) takes two per character.
  const int cells = tui::StringWidth(shown);
  // The 6 is the four cells toolCard puts in front (two spaces, the dot, a space) plus the two
  // parentheses. At width 40, "Read" leaves 40 - 4 - 6 = 30 cells for the argument.
  return head + faint("(") + clampPlain(tui::Sanitize(oneLineText(arg)), width - cells - 6) + faint(")");
}

// Returns "" when the JSON does not parse, is not an object, or lacks the tool's key; toolHead
// then leaves out the parentheses.
std::string toolArg(std::string_view name, std::string_view args_json) {
  auto parsed = json::Parse(std::string(args_json));
  if (!parsed.ok() || !parsed->is_object()) return "";
  const json::Value& obj = *parsed;
  // Handled before the table because its argument is a list under a key that the table entry
  // leaves empty.
  if (name == "wait") return obj.contains("job_ids") ? argList(obj["job_ids"]) : "";
  const toolInfo* info = lookup(name);
  if (info == nullptr || info->argKey.empty() || !obj.contains(std::string(info->argKey))) return "";
  const json::Value& v = obj[std::string(info->argKey)];
  if (v.is_array()) return argList(v);
  if (v.is_string()) return std::string(TrimSpace(v.get<std::string>()));
  // JSON numbers are shown without a fraction: 7.0 gives "7".
  if (v.is_number()) return std::to_string(static_cast<long long>(std::trunc(v.get<double>())));
  return "";
}

std::string toolCard(std::string_view name, std::string_view args_json, int width) {
  return "  " + toolDot(name) + " " + toolHead(name, toolArg(name, args_json), width);
}

std::string expandTabs(std::string_view text) {
  if (text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  int col = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t') {
      // Tab stops lie every four columns: after "ab" the column is 2, so the tab becomes two
      // spaces; at column 4 it becomes four.
      int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      continue;
    }
    // The newline is itself counted by the increment below, which brings the column to 0 for the
    // next line.
    if (c == '\n') col = -1;
    out += c;
    // UTF-8 continuation bytes (10xxxxxx) do not advance the column, so a multi-byte character
    // counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
  }
  return out;
}

// Tabs are expanded before measuring, and a width below 1, as toolHead can pass for a long name,
// is raised to 1.
std::string clampPlain(std::string_view text, int width) {
  return tui::TruncateWidth(expandTabs(text), width < 1 ? 1 : width);
}

std::string connectorBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string out = faint("  ⎿  ") + lines[0];
  // Five spaces match the five cells of the connector, so later lines align under the first.
  for (size_t i = 1; i < lines.size(); ++i) out += "\n     " + lines[i];
  return out;
}

}  // namespace vusk::chat
