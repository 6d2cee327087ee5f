// Read-only views the chat screen prints into its transcript: the command help, the memory the
// agent loaded, the output styles and the sandbox status; and /forget, which archives a saved
// memory. Each view is one transcript entry; texts from files (names, titles, paths) are
// neutralised before they reach the terminal.
#include <algorithm>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/paths.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/memory/store.h"
#include "internal/outputstyle/outputstyle.h"
#include "internal/sandbox/sandbox.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Names, titles and paths pass through here before they are measured or cut, so the widths below
// are those of the text that is really printed.
std::string safe(std::string_view s) { return tui::Sanitize(s); }

// The order here is the order on screen. The insert field stays empty because writeHelpItems reads
// only label and hint. The texts are fetched on each call, so this function keeps no copy of them.
std::vector<compItem> builtinHelpItems() {
  const auto& M = i18n::M();
  return {{"/compact", "", M.CmdCompact},       {"/new", "", M.CmdNew},
          {"/rename", "", M.CmdRename},         {"/clear", "", M.CmdClear},
          {"/rewind", "", M.CmdRewind},         {"/tree", "", M.CmdTree},
          {"/branch", "", M.CmdBranch},         {"/switch", "", M.CmdSwitchBranch},
          {"/todo", "", M.CmdTodo},             {"/model", "", M.CmdModel},
          {"/provider", "", M.CmdProvider},     {"/mcp", "", M.CmdMcp},
          {"/skills", "", M.CmdSkill},          {"/hooks", "", M.CmdHooks},
          {"/memory", "", M.CmdMemory},         {"/migrate", "", M.CmdMigrate},
          {"/output-style", "", M.CmdOutputStyle}, {"/diff-fold", "", M.CmdDiffFold},
          {"/sandbox", "", M.CmdSandbox},       {"/verbose", "", M.CmdVerbose},
          {"/language", "", M.CmdLanguage},     {"/auto-plan", "", M.CmdAutoPlan},
          {"/reasoning-language", "", M.CmdReasonLang}, {"/reload-cmd", "", M.CmdReloadCmd},
          {"/help", "", M.CmdHelp}};
}

// An empty list writes nothing, not even its subhead, so callers can pass every section without
// testing it first. A limit of 0 or below means no limit.
void writeHelpItems(std::vector<std::string>& out, int width, const std::string& title,
                    const std::vector<compItem>& items, int limit) {
  if (items.empty()) return;
  out.push_back(viewSubhead(title));
  const int w = width > 0 ? width : defaultViewWidth;
  // The limit applies only when it is positive and below the item count: with 8 items, a limit of
  // 5 shows 5 and the closing row reports 3 more, while 0 or 8 shows all 8.
  const size_t shown = limit <= 0 || static_cast<size_t>(limit) >= items.size() ? items.size() : static_cast<size_t>(limit);
  for (size_t i = 0; i < shown; ++i) {
    const compItem& it = items[i];
    // The 3 columns are the two-blank indent and the blank after the label. At width 80, a label
    // that takes 18 columns leaves 59 for the hint; the floor of 1 keeps the room positive on a
    // narrow screen.
    const int room = std::max(1, w - viewPadWidth(it.label, 18) - 3);
    out.push_back("  " + padRight(safe(it.label), 18) + " " + viewMeta(viewCompactText(safe(it.hint), room)));
  }
  if (shown < items.size()) out.push_back(viewMore(static_cast<int>(items.size() - shown), "items"));
}

// Archive times as "2026-12-27 17:54:03Z".
std::string utcStamp(SystemTime t) {
  // The stamp is made in UTC through gmtime_r, which fills the local struct instead of a shared
  // static one. With a four-digit year it has 20 characters, so the 32-byte buffer has room to
  // spare.
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &utc);
  return buf;
}

std::string withoutColon(std::string s) {
  s = std::string(TrimSpace(s));
  // Sizes are in bytes, and the full-width colon takes several in UTF-8, so each tail is compared
  // and removed as a whole string. A heading without either colon comes back merely trimmed.
  for (std::string_view tail : {":", "："}) {
    if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) s.resize(s.size() - tail.size());
  }
  return s;
}

// Builds up to three sections: docs, saved memories and archived ones. A blank line goes before a
// section only when an earlier one was written, which is what the docs and showSaved flags track.
// The caller decides whether there is anything to show; an empty set would still give a header and
// the hint.
std::string renderMemory(int width, const memory::Set& set) {
  const auto& M = i18n::M();
  const int w = width > 0 ? width : defaultViewWidth;
  const int narrow = std::max(1, w - 2);
  std::vector<std::string> out = {viewHeader("%s", withoutColon(M.MemoryLoaded))};
  const bool docs = !set.Docs.empty();
  if (docs) {
    out.push_back(viewSubhead("docs"));
    for (const auto& d : set.Docs) {
      const std::string scope = "(" + safe(d.Scope) + ")";
      out.push_back("  " + viewMeta(scope) + "  " +
                    viewCompactPath(safe(d.Path), std::max(1, w - tui::StringWidth(scope) - 4)));
    }
  }
  const std::vector<memory::Memory> saved = set.Store.List();
  const std::vector<memory::ArchivedMemory> archived = set.Store.ListArchived();
  // Index text alone is enough to open this section, even when the store lists no memory; only the
  // subhead appears then.
  const bool showSaved = !saved.empty() || !TrimSpace(set.Index).empty();
  if (showSaved) {
    if (docs) out.push_back("");
    out.push_back(viewSubhead(compactEnd(withoutColon(M.MemorySavedHeader), narrow)));
    for (const auto& m : saved) {
      const std::string noteText = safe(!m.Title.empty() ? m.Title : m.Description);
      const std::string name = safe(m.Name);
      std::string note;
      if (!noteText.empty()) {
        // The 4 columns are the indent and the gap before the note. At width 80 a 10-column name
        // leaves 66, which the clamp lowers to 40; a very long name still leaves the note 1.
        const int room = std::clamp(w - tui::StringWidth(name) - 4, 1, 40);
        note = "  " + viewMeta(compactEnd(noteText, room));
      }
      // The note has to be built first, because the name gets whatever columns the note leaves: at
      // width 80 a 14-column note leaves 64.
      out.push_back("  " + compactEnd(name, std::max(1, w - tui::StringWidth(note) - 2)) + note);
    }
  }
  if (!archived.empty()) {
    if (docs || showSaved) out.push_back("");
    out.push_back(viewSubhead(compactEnd(M.ListMemoryArchived, narrow)));
    for (const auto& a : archived) {
      const std::string name = compactEnd(safe(a.Memory.Name), narrow);
      std::string meta = safe(a.Memory.Type);
      // kZeroTime stands for no archive time, so the stamp is left out and the type stands alone.
      if (a.ArchivedAt != kZeroTime) meta += " · " + utcStamp(a.ArchivedAt);
      out.push_back("  " + name + "  " + viewMeta(compactEnd(meta, std::clamp(w - tui::StringWidth(name) - 4, 1, 48))));
      out.push_back("    " + viewCompactPath(safe(a.Path), std::max(1, w - 4)));
    }
  }
  // The folder is named only below a list of saved or archived memories, not when docs are all
  // there is.
  if ((showSaved || !archived.empty()) && !set.Store.Dir.empty()) {
    out.push_back("  " + compactEnd(std::string(TrimSpace(i18n::Sprintf(M.MemoryStoredUnderFmt, safe(set.Store.Dir)))), narrow));
  }
  out.push_back("");
  out.push_back(viewHint(compactEnd(M.MemoryEditHint, narrow)));
  return Join(out, "\n");
}

}  // namespace

// Built-in commands are listed without a limit, the custom, skill and prompt sections up to
// helpMaxDynamicItems each. Without a controller those three lists stay empty and only the
// built-in section appears.
void chatTUI::showHelp() {
  // The transcript's own width: a full line beside the scroll bar would wrap.
  const int w = width > 0 ? (nativeScrollback ? width : width - 1) : defaultViewWidth;
  std::vector<std::string> out = {viewHeader("commands")};
  writeHelpItems(out, w, "built-in", builtinHelpItems(), 0);
  std::vector<compItem> custom, skills, prompts;
  if (ctrl) {
    for (const auto& c : ctrl->Commands()) custom.push_back({"/" + c.Name, "", c.Description});
    for (const auto& s : ctrl->Skills()) {
      skills.push_back({"/" + s.Name, "", (s.RunAs == "subagent" ? "subagent · " : "") + s.Description});
    }
    // The host can be null, in which case the prompts section is simply left out.
    if (auto host = ctrl->Host()) {
      for (const auto& p : host->Prompts()) prompts.push_back({"/" + p.Name, "", p.Description});
    }
  }
  writeHelpItems(out, w, "custom", custom, helpMaxDynamicItems);
  writeHelpItems(out, w, "skills", skills, helpMaxDynamicItems);
  writeHelpItems(out, w, "MCP prompts", prompts, helpMaxDynamicItems);
  out.push_back(viewHint("type a command, or press Tab after / for completion"));
  commit(Join(out, "\n"));
}

// The test looks at the same four sources that renderMemory draws from, so an archived memory
// alone still opens the view. The shared pointer keeps the set alive until the text is built.
void chatTUI::showMemory() {
  std::shared_ptr<const memory::Set> set = ctrl ? ctrl->Memory() : nullptr;
  const bool any = set && (!set->Docs.empty() || !TrimSpace(set->Index).empty() || !set->Store.ListArchived().empty() ||
                           !set->Store.List().empty());
  if (!any) return notice(i18n::M().MemoryNone);
  // A width of 0 passes through unchanged, and renderMemory then takes the default.
  commit(renderMemory(width > 0 && !nativeScrollback ? width - 1 : width, *set));
}

// The checks run in order: a name must be given, the controller must exist, and a saved memory
// must match. Only then is the store changed.
void chatTUI::forgetMemory(const std::string& name) {
  const auto& M = i18n::M();
  if (name.empty()) return notice(M.ForgetUsage);
  if (!ctrl) return notice("controller not ready");
  // Archiving a name that no saved memory has is no error to the store, but saying it was
  // forgotten would hide a misspelt name.
  std::shared_ptr<const memory::Set> set = ctrl->Memory();
  bool known = false;
  if (set) {
    // Both names are compared as slugs, so two spellings with the same slug match. Without a
    // loaded set nothing matches and the name is reported as unknown.
    for (const memory::Memory& m : set->Store.List()) known = known || memory::Slug(m.Name) == memory::Slug(name);
  }
  if (!known) return notice(i18n::Sprintf("forget: %s", "no saved memory named " + Quote(name)));
  // The message of success comes only after an ok status; on failure the store's own error text is
  // shown.
  if (Status st = ctrl->ForgetMemory(name); !st.ok()) return notice(i18n::Sprintf("forget: %s", st.error().Text()));
  notice(i18n::Sprintf(M.ForgetDoneFmt, name));
}

void chatTUI::showOutputStyles() {
  const std::vector<outputstyle::OutputStyle> list = outputstyle::List(outputstyle::Dirs());
  if (list.empty()) return notice(i18n::M().OutputStyleNone);
  // One column is left off unless native scrollback is on, so 80 becomes 79. Width 1 takes the
  // default, since nothing would remain of it.
  const int w = width > 1 ? (nativeScrollback ? width : width - 1) : defaultViewWidth;
  std::vector<std::string> out = {viewHeader("output styles")};
  for (const auto& s : list) {
    const std::string name = safe(s.Name);
    const std::string tag = viewMeta(s.Builtin ? "(builtin)" : "(custom)");
    // The configured name is trimmed and case is ignored on both sides, so " Concise " marks a
    // style named "concise" as active.
    const std::string status = ToLower(s.Name) == ToLower(TrimSpace(outputStyle)) ? "  " + viewStatus("active") : "";
    // The 5 columns are the indent, the blank after the name and the gap before the description.
    // At width 80, a 16-column name, an 8-column tag and no status leave 51.
    const int room = std::max(1, w - viewPadWidth(name, 16) - tui::StringWidth(tag) - tui::StringWidth(status) - 5);
    out.push_back("  " + padRight(name, 16) + " " + tag + "  " + compactEnd(safe(s.Description), room) + status);
  }
  out.push_back(viewHint(compactEnd("set agent.output_style in vusk.toml to apply one (takes effect next session)", std::max(1, w - 2))));
  commit(Join(out, "\n"));
}

// The whole status goes out as one notice. Path rows with nothing to list are left out, while the
// bash and network rows appear whatever their setting.
void chatTUI::showSandboxStatus() {
  if (!cfg) return notice("sandbox: config not loaded");
  const config::SandboxConfig& sb = cfg->Sandbox;
  std::vector<std::string> lines = {"sandbox", "  phase 0  file-writer confinement"};
  if (const auto roots = cfg->WriteRootsForRoot("."); !roots.empty()) lines.push_back("    write_roots  " + Join(roots, ", "));
  if (!sb.WorkspaceRoot.empty()) lines.push_back("    workspace_root  " + sb.WorkspaceRoot);
  if (!sb.AllowWrite.empty()) lines.push_back("    allow_write  " + Join(sb.AllowWrite, ", "));
  lines.push_back("  phase 1  OS bash sandbox");
  // Only the exact word "off" turns it off: a value in capitals is no way to lower the guard.
  const bool off = sb.Bash == "off";
  std::string bash = std::string("    bash        ") + (off ? "off" : "enforce");
  // The remark belongs to enforce alone: with the sandbox set to off, its availability does not
  // matter.
  if (!off && !sandbox::Available()) bash += " (unavailable: model bash calls are blocked fail-closed)";
  lines.push_back(bash);
  lines.push_back(std::string("    network     ") + (sb.Network ? "true" : "false"));
  notice(Join(lines, "\n"));
}

}  // namespace vusk::chat
