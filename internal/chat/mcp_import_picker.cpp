// The import picker of /mcp import: the Codex-enabled servers of CC-Switch with a
// recommendation each; the checked ones are saved and connected through the session.
#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/ccswitch.h"
#include "internal/i18n/format.h"
#include "internal/tui/style.h"

namespace vusk::chat {
namespace {

// Holds one tick per candidate: checked[i] belongs to candidates[i], and both key and render index
// checked without a bounds test. The two vectors must therefore have the same length before the
// overlay is installed, which openMCPImportPicker sees to.
class mcpImportOverlay : public chatOverlay {
 public:
  std::vector<config::MCPImportCandidate> candidates;
  int cursor = 0;
  std::vector<bool> checked;

  void key(chatTUI& m, const std::string& key) override {
    const int n = static_cast<int>(candidates.size());
    if (key == "j" || key == "down") {
      if (cursor + 1 < n) ++cursor;
    } else if (key == "k" || key == "up") {
      if (cursor > 0) --cursor;
    } else if (key == "space") {
      // The bound matters for an empty list, where cursor is 0 and checked has no element to flip.
      if (cursor < n) checked[static_cast<size_t>(cursor)] = !checked[static_cast<size_t>(cursor)];
    } else if (key == "esc" || key == "ctrl+c") {
      m.overlay.reset();
    } else if (key == "enter") {
      // The ticked entries are copied out in list order before the overlay closes, so the import
      // works on a vector of its own.
      std::vector<config::PluginEntry> chosen;
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (checked[i]) chosen.push_back(candidates[i].Entry);
      }
      m.overlay.reset();  // `this` stays alive: the key router holds a reference
      importChosen(m, chosen);
    }
  }

  std::string render(chatTUI& m) override {
    const cliPalette& t = activeCLITheme();
    std::string b = paint(t.accent, "Import MCP from cc-switch") + "\n" + paint(t.faint, "Space select · Enter import · Esc cancel") + "\n\n";
    for (size_t i = 0; i < candidates.size(); ++i) {
      const bool here = static_cast<int>(i) == cursor;
      std::string row = i18n::Sprintf("%s %s %s %s", here ? "›" : " ", checked[i] ? "[x]" : "[ ]",
                                      padRight(viewSafeLine(candidates[i].Entry.Name), 34), paint(t.faint, Join(candidates[i].Reasons, ", ")));
      // Reverse video marks the cursor row when colours are on; without them the leading arrow is
      // the sole marker.
      if (here && colorEnabled()) row = "\x1b[7m" + row + "\x1b[0m";
      b += row + "\n";
    }
    while (!b.empty() && b.back() == '\n') b.pop_back();
    return tui::Style(styles().choicePanelStyle).Width(std::max(10, m.width)).Render(b);
  }

 private:
  // An empty choice is reported before the session is looked at, so Enter with nothing ticked
  // gives the same notice with or without a session.
  static void importChosen(chatTUI& m, const std::vector<config::PluginEntry>& chosen) {
    if (chosen.empty()) return m.notice("mcp import: nothing selected");
    if (!m.ctrl) return m.notice("mcp: no active session");
    Result<control::ImportCounts> c = m.ctrl->ImportMCPEntries(chosen);
    if (!c.ok()) return m.notice("mcp import: " + c.error().Text());
    m.notice(i18n::Sprintf("imported %d selected MCP servers from cc-switch (%d added, %d updated, %d connected, %d failed, %d skipped)",
                           c->total, c->added, c->updated, c->connected, c->failed, c->skipped));
  }
};

}  // namespace

// A failed load or an empty list ends in a notice and leaves m.overlay as it was; the picker is
// installed last, fully filled.
void openMCPImportPicker(chatTUI& m) {
  Result<std::vector<config::MCPImportCandidate>> loaded = config::LoadCCSwitchMCPCandidates();
  if (!loaded.ok()) return m.notice("mcp import: " + loaded.error().Text());
  if (loaded->empty()) return m.notice("mcp import: no candidates found");
  m.closeCompletion();
  auto o = std::make_shared<mcpImportOverlay>();
  o->candidates = std::move(*loaded);
  // Reads o->candidates because the loaded vector has just been moved from. Recommended flags of
  // true, false, true start the rows as [x], [ ], [x].
  for (const config::MCPImportCandidate& c : o->candidates) o->checked.push_back(c.Recommended);
  m.overlay = o;
}

}  // namespace vusk::chat
