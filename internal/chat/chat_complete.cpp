// Completion of the composer text: the slash command list filtered by what is typed, the
// arguments of a command, and "@" references to files and folders. Only the end of the text is
// completed; the popup is drawn above the composer and driven by Up, Down, Tab, Enter and Esc.
#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme_command.h"
#include "internal/i18n/format.h"
#include "internal/control/slash_args.h"
#include "internal/fileref/fileref.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;

// DecodeRune moves `pos` past each character, which is why the loop has no step of its own. Only A
// to Z is folded to lower case; other letters compare exactly as written.
std::vector<uint32_t> lowerRunes(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t pos = 0; pos < s.size();) {
    uint32_t r = tui::DecodeRune(s, pos);
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    out.push_back(r);
  }
  return out;
}

// A greedy walk over the label: each rune of `q` must turn up after the one before it, with gaps
// allowed. "/rl" matches "/reload-cmd" through '/', 'r' and the 'l' after the 'e'. An empty `q`
// matches any label.
bool isSubsequence(const std::vector<uint32_t>& q, const std::vector<uint32_t>& label) {
  size_t i = 0;
  for (uint32_t r : label) {
    if (i < q.size() && q[i] == r) ++i;
  }
  return i == q.size();
}

// A blank separates typing a command's name from typing its arguments; updateCompletion branches
// on this.
bool hasBlank(std::string_view s) { return s.find_first_of(" \t\n") != std::string_view::npos; }

}  // namespace

// Prefix matches come first, then labels that only contain the query's runes in order; within each
// group the list order stays. For "/re", "/tree" and "/provider" match only as subsequences, so
// they land after "/remember" although they stand earlier in the list.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view query) {
  if (query.empty()) return items;
  const std::vector<uint32_t> q = lowerRunes(query);
  std::vector<compItem> first, second;
  for (const compItem& it : items) {
    const std::vector<uint32_t> l = lowerRunes(it.label);
    // The size check must come first: std::equal reads as many runes from the label as `q` has.
    if (l.size() >= q.size() && std::equal(q.begin(), q.end(), l.begin())) first.push_back(it);
    else if (isSubsequence(q, l)) second.push_back(it);
  }
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Fills up to `width` columns with no-break spaces, which take two bytes but one column each. A
// line that is already as wide or wider comes back unchanged; nothing is cut.
std::string padCompletionLine(const std::string& line, int width) {
  std::string out = line;
  for (int w = tui::StringWidth(line); w < width; ++w) out += "\xC2\xA0";
  return out;
}

// Labels keep their slash because the query is the whole composer text. An insert that ends in a
// blank, or a fourth field of true (`descend`), makes acceptCompletion leave the popup open for
// arguments; the other commands are complete once inserted.
std::vector<compItem> chatTUI::slashItems() const {
  const auto& M = i18n::M();
  const std::vector<compItem> builtIn = {
      {"/compact", "/compact ", M.CmdCompact},
      {"/new", "/new ", M.CmdNew},
      {"/clear", "/clear", M.CmdClear},
      {"/resume", "/resume ", M.CmdResume},
      {"/rename", "/rename ", M.CmdRename},
      {"/rewind", "/rewind", M.CmdRewind},
      {"/tree", "/tree", M.CmdTree},
      {"/branch", "/branch ", M.CmdBranch},
      {"/switch", "/switch ", M.CmdSwitchBranch},
      {"/mcp", "/mcp", M.CmdMcp},
      {"/model", "/model ", M.CmdModel, true},
      {"/provider", "/provider ", M.CmdProvider, true},
      {"/skills", "/skills", M.CmdSkill},
      {"/reload-cmd", "/reload-cmd", M.CmdReloadCmd},
      {"/hooks", "/hooks ", M.CmdHooks, true},
      {"/paste-image", "/paste-image", M.CmdPasteImage},
      {"/output-style", "/output-style", M.CmdOutputStyle},
      {"/verbose", "/verbose", M.CmdVerbose},
      {"/diff-fold", "/diff-fold", M.CmdDiffFold},
      {"/sandbox", "/sandbox", M.CmdSandbox},
      {"/effort", "/effort ", M.CmdEffort, true},
      {"/auto-plan", "/auto-plan ", M.CmdAutoPlan, true},
      {"/reasoning-language", "/reasoning-language ", M.CmdReasonLang, true},
      {"/theme", "/theme ", M.CmdTheme, true},
      {"/language", "/language ", M.CmdLanguage, true},
      {"/help", "/help ", M.CmdHelp},
      {"/memory", "/memory ", M.CmdMemory},
      {"/migrate", "/migrate", M.CmdMigrate},
      {"/goal", "/goal ", M.CmdGoal, true},
      {"/remember", "/remember ", M.CmdRemember},
      {"/forget", "/forget ", M.CmdForget},
      {"/quit", "/quit", M.CmdQuit},
  };
  std::vector<compItem> out = builtIn;
  return out;
}

// Custom commands come first, then skills, then the prompts of tool servers. Equal names are not
// merged, and without a controller the list is empty. Each insert ends in a blank, so arguments
// can be typed straight after accepting.
std::vector<compItem> chatTUI::extraSlashItems() const {
  std::vector<compItem> out;
  if (ctrl) {
    for (const auto& c : ctrl->Commands()) out.push_back({"/" + c.Name, "/" + c.Name + " ", c.Description});
    for (const auto& s : ctrl->Skills()) {
      out.push_back({"/" + s.Name, "/" + s.Name + " ", (s.RunAs == "subagent" ? "🧬 " : "") + s.Description});
    }
    if (auto host = ctrl->Host()) {
      // A server names its prompts: what could reach the terminal is neutralised.
      for (const auto& p : host->Prompts()) {
        out.push_back({"/" + tui::Sanitize(p.Name), "/" + tui::Sanitize(p.Name) + " ", tui::Sanitize(p.Description)});
      }
    }
  }
  return out;
}

// nullopt means that the line is not for /switch; an empty list means that it is, but nothing
// fits. slashArgItems relies on the difference to stop asking other sources. The second value is
// the offset where the word being typed begins.
std::optional<std::pair<std::vector<compItem>, size_t>> chatTUI::switchArgItems(const std::string& val) {
  if (val.substr(0, val.find_first_of(" \t")) != "/switch") return std::nullopt;
  // Without a blank, npos + 1 wraps to 0 and the word is the whole text. For "/switch ab" the
  // result is 8.
  const size_t from = val.find_last_of(" \t") + 1;
  std::pair<std::vector<compItem>, size_t> out{{}, from};
  // Only the first argument is completed: in "/switch a b" the text before the last word trims to
  // "/switch a", so the list stays empty.
  if (!ctrl || TrimSpace(val.substr(0, from)) != "/switch") return out;
  auto branches = ctrl->Branches();
  if (!branches.ok()) return out;
  const std::string word = ToLower(val.substr(from));
  for (const sessionfile::BranchInfo& b : *branches) {
    // The word may begin either the branch's ID or its name, in any case, but what gets inserted
    // is the ID.
    if (!word.empty() && ToLower(b.Meta.ID).rfind(word, 0) != 0 && ToLower(b.Meta.Name).rfind(word, 0) != 0) continue;
    const std::string about = !b.Meta.Name.empty() ? b.Meta.Name : b.Preview;
    const std::string hint = about.empty() ? "" : i18n::Sprintf(i18n::M().TurnsSummaryFmt, static_cast<int>(b.Turns), tui::Sanitize(about));
    out.first.push_back({b.Meta.ID, b.Meta.ID, hint});
  }
  return out;
}

// Offers list positions, counted from 1, in the order recentSessions returns. A number therefore
// means a session only as long as that order holds. Unlike switchArgItems, this claims the line
// only once a blank follows the command.
std::optional<std::pair<std::vector<compItem>, size_t>> chatTUI::resumeArgItems(const std::string& val) {
  const size_t blank = val.find_first_of(" \t");
  if (blank == std::string::npos || val.substr(0, blank) != "/resume") return std::nullopt;
  const size_t from = val.find_last_of(" \t") + 1;
  std::pair<std::vector<compItem>, size_t> out{{}, from};
  // More than one token before the word being typed means that the number has already been given,
  // as in "/resume 2 x".
  if (tokenizeArgs(val.substr(0, from)).size() > 1 || !ctrl) return out;
  const std::string typed = val.substr(from);
  const std::vector<sessionfile::SessionInfo> list = recentSessions();
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The digits are compared as text: a typed "1" keeps 1, 10 and 11.
    if (n.rfind(typed, 0) != 0) continue;
    const sessionfile::SessionInfo& s = list[i];
    // The title wins over the preview; a session with neither shows a fixed text.
    const std::string summary = !s.TopicTitle.empty() ? s.TopicTitle : !s.Preview.empty() ? s.Preview : i18n::M().SessionNoUserMessage;
    out.first.push_back({n, n, i18n::Sprintf("%s · %d turns · %s", pickTime(s.ModTime), static_cast<int>(s.Turns),
                                             compactEnd(tui::Sanitize(summary), 60))});
  }
  return out;
}

// The first source that claims the line decides, even with nothing to offer: /switch, /resume,
// /theme, then the shared argument table of the controller's commands.
std::optional<std::pair<std::vector<compItem>, size_t>> chatTUI::slashArgItems(const std::string& val) {
  std::optional<std::pair<std::vector<compItem>, size_t>> claimed = switchArgItems(val);
  if (!claimed) claimed = resumeArgItems(val);
  if (!claimed) {
    // The third value says whether the line belongs to /theme; the items alone could not, as they
    // may be empty for a line it does claim.
    if (auto [items, from, ours] = themeArgItems(val); ours) claimed.emplace(std::move(items), static_cast<size_t>(from));
  }
  if (!claimed) {
    control::ArgData d;
    if (ctrl) {
      d.Skills = ctrl->Skills();
      d.DisabledSkills = ctrl->DisabledSkills();
      // These read the configuration: only for the one command that needs them.
      if (val.rfind("/mcp", 0) == 0) {
        d.ConfiguredMCP = ctrl->ConfiguredMCPNames();
        d.DisconnectedMCP = ctrl->DisconnectedMCPNames();
      }
      if (auto host = ctrl->Host()) d.ServerNames = host->ServerNames();
    }
    d.CurrentModel = modelRef;
    // The provider is taken only from a reference with exactly one slash: "fake/m-fake" gives
    // "fake", while "a/b/c" leaves it empty because the split would be ambiguous.
    if (size_t slash = modelRef.find('/'); slash != std::string::npos && modelRef.find('/', slash + 1) == std::string::npos) {
      d.CurrentProvider = modelRef.substr(0, slash);
    }
    d.ModelRefs = modelRefs();
    d.ProviderNames = providerNames();
    control::SlashArgCompletion c = control::SlashArgItems(val, d);
    std::vector<compItem> items;
    for (const auto& it : c.items) items.push_back({it.Label, it.Insert, it.Hint, it.Descend});
    claimed.emplace(std::move(items), c.from);
  }
  // Here a claimed but empty list becomes nullopt, so callers have one test for "nothing to show".
  if (claimed->first.empty()) return std::nullopt;
  return claimed;
}

// The recursive search of the workspace for a fragment, asked once per fragment for the life of
// the screen (a walk is the one costly step of completion; the search caps the entries it reads).
std::vector<std::string> chatTUI::searchFileRefs(const std::string& frag) {
  // An empty result is cached too, so a fragment without matches costs one walk as well.
  if (auto hit = fileSearchCache_.find(frag); hit != fileSearchCache_.end()) return hit->second;
  const std::string root = ctrl && !ctrl->WorkspaceRoot().empty() ? ctrl->WorkspaceRoot() : ".";
  std::vector<std::string> paths;
  for (const auto& r : fileref::Search(root, frag, static_cast<int>(maxFileSearchItems))) paths.push_back(r.Path);
  // The limit is already passed to the search; this keeps the cached list within it whatever comes
  // back.
  if (paths.size() > maxFileSearchItems) paths.resize(maxFileSearchItems);
  fileSearchCache_[frag] = paths;
  return paths;
}

// The tool servers' resources: of one server whose URI begins with `frag`, or (no server) every
// resource whose "server:uri" begins with it.
std::vector<compItem> chatTUI::resourceItems(const std::string& server, const std::string& frag) const {
  std::vector<compItem> out;
  std::shared_ptr<plugin::Host> host = ctrl ? ctrl->Host() : nullptr;
  if (!host) return out;
  for (const auto& r : host->Resources()) {
    const std::string full = r.Server + ":" + r.URI;
    // With no server given, the fragment is compared with "server:uri", so typing the start of a
    // server's name already finds its resources before the colon is there.
    const bool offered = server.empty() ? full.rfind(frag, 0) == 0 : r.Server == server && r.URI.rfind(frag, 0) == 0;
    if (!offered) continue;
    const std::string shown = tui::Sanitize("@" + full);
    out.push_back({shown, shown, r.Name.empty() ? "resource" : tui::Sanitize(r.Name)});
  }
  return out;
}

// The entries of the token's folder (the workspace root for a bare name) whose names begin with
// its last part; folders first, hidden entries only when asked for with a leading dot.
std::vector<compItem> chatTUI::fileItems(const std::string& token) {
  // A colon leads to resources only if the text before it is the name of a known server; otherwise
  // the token is treated as a path, since file names may hold colons. "everything:demo" asks the
  // server "everything" for URIs that begin with "demo".
  if (const size_t colon = token.find(':'); colon != std::string::npos && colon > 0 && ctrl) {
    if (auto host = ctrl->Host()) {
      const std::vector<std::string> servers = host->ServerNames();
      if (std::find(servers.begin(), servers.end(), token.substr(0, colon)) != servers.end()) {
        return resourceItems(token.substr(0, colon), token.substr(colon + 1));
      }
    }
  }
  // "contracts/2026/le" splits into the folder "contracts/2026/" and the fragment "le". The slash
  // stays with the folder so that the inserts below can be joined without adding one.
  const size_t cut = token.rfind('/');
  const std::string dir = cut == std::string::npos ? "" : token.substr(0, cut + 1);
  const std::string frag = cut == std::string::npos ? token : token.substr(cut + 1);
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : "";
  fs::path folder;
  // Without a workspace root, paths are relative to the process's working directory. With one, a
  // token that starts with '/' is still taken as absolute.
  if (root.empty()) folder = dir.empty() ? "." : dir;
  else if (dir.empty()) folder = root;
  else if (dir[0] == '/') folder = dir;
  else folder = fs::path(root) / dir;
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
  // whatever was read so far is used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name[0] == '.' && (frag.empty() || frag[0] != '.')) continue;
    if (name.rfind(frag, 0) != 0) continue;
    std::error_code dec;
    // If the type can't be read, is_directory returns false and the entry is listed as a file.
    entries.emplace_back(name, it->is_directory(dec));
    // Bounds the work in a huge folder. Directory order is unspecified, so past this limit the
    // sort below sees only the entries that happened to be read first.
    if (entries.size() >= 4 * maxCompItems) break;
  }
  std::sort(entries.begin(), entries.end());
  // The stable sort moves folders to the front and keeps the name order of the previous sort
  // within both groups.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second && !b.second; });
  std::vector<compItem> out;
  for (const auto& [name, isDir] : entries) {
    if (out.size() >= maxCompItems) break;
    // A name with control bytes would reach the terminal through the popup: not offered.
    if (tui::Sanitize(name) != name || tui::Sanitize(dir) != dir) continue;
    // The insert repeats the "@" and the folder because replacement starts at the "@". A folder
    // ends in "/" and has `descend` set, so accepting it lists its contents next.
    if (isDir) out.push_back({name + "/", "@" + dir + name + "/", "dir", true});
    else out.push_back({name, "@" + dir + name, ""});
  }
  // The recursive search only for a bare name: a typed folder is listed, not searched.
  if (cut != std::string::npos) return out;
  // Marks where the folder's own entries end; search results are checked for duplicates against
  // those alone.
  const size_t listed = out.size();
  size_t added = 0;
  for (const std::string& path : searchFileRefs(frag)) {
    if (out.size() >= maxCompItems || added >= maxFileSearchItems) break;
    if (tui::Sanitize(path) != path) continue;
    const bool dup = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(listed),
                                 [&](const compItem& it) { return it.insert == "@" + path; });
    if (dup) continue;
    out.push_back({path, "@" + path, "file"});
    ++added;
  }
  // Resources are added after the files and don't count against maxCompItems.
  for (compItem& it : resourceItems("", token)) out.push_back(std::move(it));
  return out;
}

void chatTUI::setCompletion(compKind kind, std::vector<compItem> items, size_t from) {
  // Must be worked out before the fields below change, as it compares the old kind and reads the
  // size of `items` before the move. The selection survives by position, not by item: if the list
  // changes under it, the same row may hold another entry.
  const bool keep = comp.active && comp.kind == kind && comp.sel < static_cast<int>(items.size());
  comp.active = true;
  comp.kind = kind;
  comp.items = std::move(items);
  comp.replaceFrom = from;
  if (!keep) comp.sel = 0;
}

// Rebuilds the popup from the composer text alone, so it has to run after a change to that text.
// An "@" reference is tried first, then the slash forms; the first that has items returns, and if
// none has, the popup closes.
void chatTUI::updateCompletion() {
  const std::string val = input.Value();
  // 1. An "@" that starts the last word.
  for (size_t i = val.size(); i-- > 0;) {
    const char c = val[i];
    // A blank ends the scan from the right, so only the last word can be a reference.
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (c != '@') continue;
    // An "@" inside a word, as in "a@b", starts no reference, and the scan stops there without
    // looking further left.
    if (i == 0 || val[i - 1] == ' ' || val[i - 1] == '\t' || val[i - 1] == '\n') {
      std::vector<compItem> items = fileItems(val.substr(i + 1));
      if (!items.empty()) return setCompletion(compAt, std::move(items), i);
    }
    break;
  }
  if (!val.empty() && val[0] == '/') {
    // "/mcp?" asks for the sub-commands; accepting one replaces the "?" by a blank and it.
    for (const std::string_view cmd : {"/mcp", "/skill", "/skills"}) {
      if (val.size() != cmd.size() + 1 || val.compare(0, cmd.size(), cmd) != 0 || val.back() != '?') continue;
      if (auto sub = slashArgItems(std::string(cmd) + " ")) {
        // The offset from slashArgItems is dropped: it counted the blank that was added for the
        // query. Replacement starts at the "?" instead (offset 4 in "/mcp?"), so the blank has to
        // come with the insert.
        for (compItem& it : sub->first) it.insert = " " + it.insert;
        return setCompletion(compSlashArg, std::move(sub->first), cmd.size());
      }
    }
    if (!hasBlank(val)) {
      // The screen's own commands first, then the custom commands and skills that match: a
      // skill named like a command never pushes a command out of the first rows.
      std::vector<compItem> items = fuzzyFilterSlash(slashItems(), val);
      for (compItem& it : fuzzyFilterSlash(extraSlashItems(), val)) items.push_back(std::move(it));
      if (!items.empty()) return setCompletion(compSlash, std::move(items), 0);
    } else {
      const std::string first = val.substr(0, val.find_first_of(" \t"));
      // After "/mcp " with nothing more typed no popup opens, so Enter isn't taken by a selected
      // sub-command. The "?" form above is the way to list them.
      const bool bareSub = (first == "/mcp" || first == "/skill" || first == "/skills") &&
                           TrimSpace(val) == first && (val.back() == ' ' || val.back() == '\t');
      if (!bareSub) {
        if (auto args = slashArgItems(val)) return setCompletion(compSlashArg, std::move(args->first), args->second);
      }
    }
  }
  closeCompletion();
}

void chatTUI::moveCompletion(int delta) {
  const int n = static_cast<int>(comp.items.size());
  if (n == 0) return;
  // Wraps at both ends. The inner remainder can be negative, so `n` is added: with 3 items, going
  // up from 0 gives (3 - 1) % 3 = 2.
  comp.sel = (n + (comp.sel + delta) % n) % n;
}

void chatTUI::acceptCompletion() {
  if (comp.sel < 0 || comp.sel >= static_cast<int>(comp.items.size())) return closeCompletion();
  // A copy, because updateCompletion below replaces comp.items while `it` is still needed.
  const compItem it = comp.items[static_cast<size_t>(comp.sel)];
  const std::string val = input.Value();
  // substr is kept within the text even if it has become shorter since the popup was built.
  const size_t from = std::min(comp.replaceFrom, val.size());
  input.SetValue(val.substr(0, from) + it.insert);
  growInputToFit();
  updateCompletion();
  // More input is expected after a folder, a command with arguments or a trailing blank, so
  // whatever updateCompletion has just opened stays.
  if (it.descend || (!it.insert.empty() && it.insert.back() == ' ')) return;
  // If the only offer left is the text just inserted, the popup has nothing to add and would only
  // hold up the next Enter.
  if (comp.active && comp.items.size() == 1 && completionSelectedInsertPresent()) closeCompletion();
}

// Compares with the label, not the insert: "/help " trims to "/help", which equals the label
// although the insert ends in a blank.
bool chatTUI::completionExactLabel() const {
  return comp.active && comp.sel >= 0 && comp.sel < static_cast<int>(comp.items.size()) &&
         TrimSpace(input.Value()) == comp.items[static_cast<size_t>(comp.sel)].label;
}

// These two names count as finished whichever row is selected, so Enter runs them instead of
// accepting a longer match.
bool chatTUI::completionBareOverlayCommand() const {
  const std::string t(TrimSpace(input.Value()));
  return t == "/mcp" || t == "/skills";
}

// True when the text from replaceFrom to the end is already exactly the selected insert, so
// accepting would change nothing.
bool chatTUI::completionSelectedInsertPresent() const {
  const std::string val = input.Value();
  return comp.active && comp.sel >= 0 && comp.sel < static_cast<int>(comp.items.size()) &&
         comp.replaceFrom <= val.size() && val.substr(comp.replaceFrom) == comp.items[static_cast<size_t>(comp.sel)].insert;
}

// The popup's keys; false when the key goes on to its ordinary effect.
bool chatTUI::handleCompletionKey(const std::string& k) {
  if (!comp.active) return false;
  if (k == "up" || k == "down") {
    moveCompletion(k == "up" ? -1 : 1);
    return true;
  }
  if (k == "tab") {
    acceptCompletion();
    return true;
  }
  if (k == "enter") {
    // When the text is already complete, Enter closes the popup and returns false, so the same key
    // press goes on to submit the line. Otherwise the first Enter only accepts the selected row.
    if (completionExactLabel() || completionBareOverlayCommand() || completionSelectedInsertPresent()) {
      closeCompletion();
      return false;
    }
    acceptCompletion();
    return true;
  }
  if (k == "esc") {
    closeCompletion();
    // While a turn runs, Esc closes the popup and is also passed on for its ordinary effect; in
    // other states it is used up here.
    return state != tuiRunning;
  }
  return false;
}

std::string chatTUI::renderCompletion() {
  if (!comp.active || comp.items.empty()) return "";
  const int n = static_cast<int>(comp.items.size());
  int start = 0, rows = n;
  if (n > maxCompRows) {
    // Keeps four rows above the selection where possible and stops at the end of the list. With 20
    // items and a limit of 8, selection 10 starts at row 6 and selection 19 at row 12. The
    // selected row stays visible only if maxCompRows is greater than 4.
    start = std::min(std::max(0, comp.sel - 4), n - maxCompRows);
    rows = maxCompRows;
  }
  const cliPalette& t = activeCLITheme();
  std::string out;
  for (int i = start; i < start + rows; ++i) {
    const compItem& it = comp.items[static_cast<size_t>(i)];
    // Labels and hints come from project files, tool servers and skills: shown, never obeyed.
    const std::string label = tui::Sanitize(oneLineText(it.label)), hint = tui::Sanitize(oneLineText(it.hint));
    // Colours are added after the texts have been sanitised; the other way round, the popup's own
    // codes would go through Sanitize too.
    std::string row = i == comp.sel ? paint(t.accent, "› ") + tui::Style(styles().compSelStyle).Render(label) : "  " + label;
    if (!hint.empty()) row += "  " + paint(t.faint, hint);
    out += padCompletionLine(row, width) + "\n";
  }
  const auto& M = i18n::M();
  out += padCompletionLine(paint(t.faint, comp.kind == compAt ? M.CompHintFile : M.CompHintSlash), width);
  return out;
}

}  // namespace vusk::chat
