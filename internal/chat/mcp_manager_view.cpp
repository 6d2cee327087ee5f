// Drawing the tool-server manager: its pages inside the manager panel, and the key hint under it.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/mcpdiag/mcpdiag.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Returns the text unchanged when colours are off. The closing sequence resets every style, so
// text that follows inside an outer colour would lose that colour.
std::string bold(std::string_view text) {
  return colorEnabled() ? "\x1b[1m" + std::string(text) + "\x1b[0m" : std::string(text);
}

// Removes line breaks at the end and nothing else; pages are built line by line, and the last
// break would add an empty row to the panel.
std::string trimTrailingBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Shown by a page whose server can no longer be found, for example when it has gone from a newer
// snapshot.
std::string notFound() { return "MCP server not found\n\n" + viewMeta("Esc to back"); }

// `colored` false: the bare label, for a row that is made faint as a whole.
std::string mcpStatusLabel(const mcpServerView& s, bool colored = true) {
  const cliPalette& t = activeCLITheme();
  auto in = [&](const cliColor& c, std::string_view text) { return colored ? paint(c, text) : std::string(text); };
  if (s.Status == "connected") return in(t.success, "✓ connected");
  if (s.Status == "failed") {
    // A failure is split by mcpAuthStatus: when a login is what is missing, the label says so in
    // the warning colour and not as a plain failure.
    return mcpAuthStatus(s) == mcpdiag::kAuthRequired ? in(t.warn, "⚠ needs authentication") : in(t.err, "✕ failed");
  }
  if (s.Status == "deferred") return "○ preparing in background";
  if (s.Status == "initializing") return "◌ connecting...";
  if (s.Status == "disabled") return "○ disabled";
  if (s.Status == "held") return in(t.warn, "⏸ " + std::string(kHeldBackText));
  return in(t.faint, "unknown");
}

// Returns an empty string when there is nothing to say, and writeMCPDetailField then leaves the
// line out. A connected server is answered first, whatever its stored authentication status says.
std::string mcpAuthLabel(const mcpServerView& s) {
  const cliPalette& t = activeCLITheme();
  if (s.Status == "connected") return paint(t.success, "✓ authenticated");
  const std::string st = mcpAuthStatus(s);
  if (st == mcpdiag::kAuthRequired) return paint(t.err, "✕ not authenticated");
  if (st == mcpdiag::kAuthPossible) return paint(t.warn, "may need authorization");
  return "";
}

// Built from the counts. Three zeros give "none", so this field stays on the page where a blank
// one would be dropped.
std::string mcpCapabilitiesText(const mcpServerView& s) {
  std::vector<std::string> parts;
  if (s.Tools > 0) parts.push_back("tools");
  if (s.Prompts > 0) parts.push_back("prompts");
  if (s.Resources > 0) parts.push_back("resources");
  return parts.empty() ? "none" : Join(parts, ", ");
}

// Made for display: the arguments are joined with spaces and without quotes, so an argument that
// holds a space looks like two. Cleaning comes last and covers the command and its arguments
// together.
std::string mcpCommandLine(const mcpServerView& s) {
  if (s.Transport == "http" || s.Transport == "sse") return viewSafeLine(s.URL);
  std::string line = s.Command;
  for (const std::string& a : s.Args) line += " " + a;
  return viewSafeLine(line);
}

void writeMCPDetailField(std::string& b, const std::string& label, const std::string& value) {
  // Callers pass possibly blank values without a check of their own; this line decides whether the
  // field appears.
  if (TrimSpace(value).empty()) return;
  // "Config location:" is 16 characters and exactly fills the label column.
  b += padRight(label + ":", 16) + " " + value + "\n";
}

std::string renderListRow(const mcpManager& m, int i, const mcpServerView& s, int width) {
  const cliPalette& t = activeCLITheme();
  const bool selected = i == m.sel;
  const std::string prefix = selected ? paint(t.accent, "  › ") : "    ";
  // At 80 columns this gives 26. The lower bound does not come into play through render, where the
  // width is at least 40 and a third of it 13.
  const int nameW = std::clamp(width / 3, 12, 28);
  // The name is cleaned before it is shortened, so the cut is measured on the text that is shown.
  // Bold is added afterwards, where no cut can land inside its escape sequences.
  std::string name = compactMiddle(viewSafeLine(s.Name), nameW);
  name = padRight(selected ? bold(name) : name, nameW);
  // The uncoloured label is needed because the whole text is shortened and styled once below; an
  // inner colour would end the outer style partway.
  std::string meta = mcpStatusLabel(s, false) + " · " + countText(s.Tools, "tool");
  if (s.Prompts > 0) meta += " · " + countText(s.Prompts, "prompt");
  if (s.Resources > 0) meta += " · " + countText(s.Resources, "resource");
  if (!s.Transport.empty()) meta = viewSafeLine(s.Transport) + " · " + meta;
  // What is left after the name, the 4-column prefix and the 3-column separator: 80 - 26 - 4 - 3 =
  // 47. At least one column is always kept.
  meta = viewMeta(viewCompactText(meta, std::max(1, width - nameW - tui::StringWidth(prefix) - 3)));
  return prefix + name + " · " + meta;
}

std::string renderList(const mcpManager& m, int width) {
  std::string b = viewHeader("Manage MCP servers") + "\n";
  const int rows = static_cast<int>(m.snapshot.servers.size());
  b += viewMeta(std::to_string(rows) + " servers") + "\n\n";
  // A configuration error is shown above the list, and the servers that are known are still drawn.
  if (!m.snapshot.err.empty()) b += paint(activeCLITheme().warn, "config: " + m.snapshot.err) + "\n\n";
  if (rows == 0) return b + viewMeta("No MCP servers configured. Use /mcp add <name> ... to add one.") + "\n\n";
  int start = 0, end = rows;
  if (rows > mcpListMaxRows) {
    // The inner clamp brings an out-of-range selection back into the list; the outer one keeps the
    // window full at both ends. With 25 rows and a window of 10, sel 24 gives 24 - 5 = 19, held to
    // 15, so rows 16 to 25 are shown. The condition above keeps the upper bound positive, as
    // std::clamp requires.
    start = std::clamp(std::clamp(m.sel, 0, rows - 1) - mcpListMaxRows / 2, 0, rows - mcpListMaxRows);
    end = start + mcpListMaxRows;
  }
  if (start > 0) b += viewMeta(i18n::Sprintf("↑ %d more above", start)) + "\n";
  b += bold("  User MCPs (" + m.snapshot.configPath + ")") + "\n";
  for (int i = start; i < end; ++i) b += renderListRow(m, i, m.snapshot.servers[static_cast<size_t>(i)], width) + "\n";
  if (end < rows) b += viewMeta(i18n::Sprintf("↓ %d more below", rows - end)) + "\n";
  return trimTrailingBreaks(b);
}

std::string renderDetail(const mcpManager& m, int width) {
  const mcpServerView* s = m.selectedServer();
  if (s == nullptr) return notFound();
  const std::vector<mcpActionItem> actions = mcpActionsFor(*s, m.snapshot.configPath);
  // The action list is rebuilt for each drawing and can be shorter than when the highlight was
  // set. With index 4 and three actions left, the last row, index 2, is highlighted. The manager
  // itself is not changed here, and an empty list gives 0.
  const int action = std::min(m.action, std::max(0, static_cast<int>(actions.size()) - 1));
  std::string b = bold(titleText(viewSafeLine(s->Name))) + " MCP Server\n\n";
  const int valueW = std::max(1, width - 18);
  writeMCPDetailField(b, "Status", mcpStatusLabel(*s));
  writeMCPDetailField(b, "Auth", mcpAuthLabel(*s));
  writeMCPDetailField(b, "Transport", fallbackText(s->Transport, "unknown"));
  // The path gets half the width, at least 24 columns, but no more than the value column: 40 at
  // width 80, and 22 at width 40.
  writeMCPDetailField(b, "Config location", viewCompactPath(m.snapshot.configPath, std::min(valueW, std::max(24, width / 2))));
  writeMCPDetailField(b, "Capabilities", mcpCapabilitiesText(*s));
  writeMCPDetailField(b, "Tools", countText(s->Tools, "tool"));
  // This transport test has to agree with the one in mcpCommandLine, or the label would name a
  // command beside a URL.
  writeMCPDetailField(b, s->Transport == "http" || s->Transport == "sse" ? "URL" : "Command",
                      viewCompactText(viewSafeLine(mcpCommandLine(*s)), valueW));
  // Names of the variables are listed, not their values.
  writeMCPDetailField(b, "Env", Join(s->EnvKeys, ", "));
  // The error is cut to one line here; the logs page shows it at length.
  writeMCPDetailField(b, "Error", viewCompactText(viewSafeLine(s->Error), valueW));
  b += "\n";
  if (actions.empty()) b += viewMeta("No actions available.") + "\n";
  for (size_t i = 0; i < actions.size(); ++i) {
    // The number shown is the index plus one and has to match the digit that mcpManagerKey accepts
    // for the row.
    b += rowLine(static_cast<int>(i) == action, static_cast<int>(i) + 1, "", actions[i].label, false) + "\n";
  }
  return trimTrailingBreaks(b);
}

std::string renderTools(const mcpManager& m, int width) {
  const mcpServerView* s = m.selectedServer();
  if (s == nullptr) return notFound();
  std::string b = bold(viewSafeLine(s->Name)) + " tools\n\n";
  if (s->ToolList.empty()) return b + viewMeta("Current connection did not return tool details.");
  const int shown = std::min<int>(mcpToolMaxRows, static_cast<int>(s->ToolList.size()));
  for (int i = 0; i < shown; ++i) {
    const plugin::ToolInfo& tool = s->ToolList[static_cast<size_t>(i)];
    // Indent, padded name and one space take 23 columns, and the description gets the width less
    // 24.
    b += "  " + padRight(viewSafeLine(tool.Name), 20) + " " +
         viewMeta(viewCompactText(viewSafeLine(tool.Description), std::max(1, width - 24))) + "\n";
  }
  // viewMore gives an empty text when there is nothing further to count, and then no line is
  // added.
  if (std::string more = viewMore(static_cast<int>(s->ToolList.size()) - shown, "tools"); !more.empty()) b += more + "\n";
  return trimTrailingBreaks(b);
}

std::string renderLogs(const mcpManager& m, int width) {
  const mcpServerView* s = m.selectedServer();
  if (s == nullptr) return notFound();
  std::string b = bold(viewSafeLine(s->Name)) + " logs\n\n";
  if (TrimSpace(s->Error).empty()) return b + viewMeta("No failure log recorded for this MCP.");
  // Unlike the detail page, this keeps the lines of the error apart.
  return trimTrailingBreaks(b + viewProtectLines(s->Error, std::max(1, width - 2)));
}

// Draws both confirmations. Row 0 confirms and row 1 cancels, the same indexes that mcpManagerKey
// uses for confirm, so the two rows cannot be swapped here alone.
std::string renderConfirm(const mcpManager& m, int width, bool remove) {
  const mcpServerView* s = m.selectedServer();
  if (s == nullptr) return notFound();
  std::string b;
  if (remove) {
    b = "Remove MCP server " + Quote(s->Name) + "?\n" +
        viewMeta("This removes it from VUSK config. It cannot be undone from this panel.") + "\n\n";
  } else {
    b = "Clear authentication for MCP server " + Quote(s->Name) + "?\n" +
        viewMeta(viewCompactText("This removes local auth-like headers, environment values, and URL tokens; the server stays in config.", width)) +
        "\n\n";
  }
  b += rowLine(m.confirm == 0, 1, "", remove ? "Confirm remove" : "Confirm clear authentication", false) + "\n";
  b += rowLine(m.confirm == 1, 2, "", "Cancel", false);
  return b;
}

}  // namespace

std::string mcpManager::render(int width) const {
  // An unknown width counts as 80. This comes before the lower limit, which would otherwise turn 0
  // into 40.
  int w = width <= 0 ? 80 : width;
  w = std::max(w, 40);
  std::string page;
  switch (stage) {
    case mcpStageDetail: page = renderDetail(*this, w); break;
    case mcpStageTools: page = renderTools(*this, w); break;
    case mcpStageLogs: page = renderLogs(*this, w); break;
    case mcpStageConfirmRemove: page = renderConfirm(*this, w, true); break;
    case mcpStageConfirmClearAuth: page = renderConfirm(*this, w, false); break;
    // A stage without a page of its own draws the list.
    default: page = renderList(*this, w); break;
  }
  return managerContentPanelStyle(w).Render(page);
}

std::string mcpManager::footerHint() const {
  switch (stage) {
    case mcpStageDetail: return "↑/↓ navigate · r refresh · Enter to select · Esc to back";
    case mcpStageTools:
    case mcpStageLogs: return "Esc to back";
    case mcpStageConfirmRemove:
    case mcpStageConfirmClearAuth: return "Enter to select · y confirm · n cancel · Esc to back";
    default:
      // An empty list has no server to open, so its hint leaves out details and refresh.
      return snapshot.servers.empty() ? "↑/↓ navigate · Enter to confirm · Esc to cancel"
                                      : "↑/↓ navigate · r refresh · Enter for details · Esc to close";
  }
}

}  // namespace vusk::chat
