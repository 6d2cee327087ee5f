/*
 * Searches the user messages of saved sessions for rules worth remembering and for workflows that
 * recur, and offers both to the page as drafts. A listing request goes from the tab to its session
 * folder, loads the sessions, then runs them through suggestMemories and suggestSkills, which
 * match fixed word tables and save nothing. Drafts are not kept between calls: the page sends the
 * chosen suggestion back whole, so the accept methods check and normalize its fields again before
 * saving. Tab state is copied out under the tabs lock first, and the later steps work on that
 * copy.
 */
#include "desktop/shell/memory_suggestions.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "desktop/shell/app.h"
#include "desktop/shell/workspace_files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/hook/trust.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {
namespace {

// A word that marks a sentence as a lasting rule, and the reason shown with the suggestion it
// leads to.
struct Trigger {
  std::string_view word, reason;
};
// Order is priority: ExtractStatement takes the first entry found anywhere in the message, not the
// one that stands earliest in it. Words must be lowercase here, because they are searched for as
// written in lowered text.
constexpr Trigger kTriggers[] = {
    {"记住", "explicit remember request"},    {"以后", "future-facing preference"},
    {"始终", "persistent working rule"},      {"总是", "persistent working rule"},
    {"每次", "repeated workflow preference"}, {"默认", "default behavior preference"},
    {"不要", "negative working preference"},  {"偏好", "user preference"},
    {"规则", "durable rule"},                 {"约定", "project convention"},
    {"remember", "explicit remember request"}, {"always", "persistent working rule"},
    {"never", "negative working preference"}, {"prefer", "user preference"},
    {"preference", "user preference"},        {"by default", "default behavior preference"},
};

// A workflow that can be offered as a skill. The views must point at storage that lives as long as
// the table, as the string literals below do.
struct Category {
  // The name serves as skill name, suggestion id and source of the heading. suggestSkills compares
  // it unchanged with the SkillNameKey of installed skills, so it has to be written in that key
  // form.
  std::string_view name, description, reason;
  std::vector<std::string_view> keywords, steps;
};

// Built on the first call and shared by later ones; callers get a reference to the one static
// table.
const std::vector<Category>& Categories() {
  static const std::vector<Category> categories = {
      {"vusk-pr-followup", "Review or update a VUSK GitHub PR, address feedback, verify, and publish safely.",
       "recent history repeatedly touched PR review, bot feedback, commits, or GitHub publication",
       {"pr", "pull request", "github", "review", "机器人", "评审", "提交到pr", "更新pr", "code rabbit", "coderabbit"},
       {"Fetch the live PR state and confirm branch, base, head SHA, and review status.",
        "Inspect the real diff and related implementation before changing code.",
        "Fix only actionable feedback, run focused verification, and keep cache-sensitive surfaces stable.",
        "Stage intended files, commit with an English behavior-focused message, push to the verified PR head, and update the PR."}},
      {"vusk-memory-ui", "Iterate on the VUSK desktop Memory page with source-backed UI decisions and browser verification.",
       "recent history repeatedly discussed Memory page layout, labels, filters, and interaction details",
       {"memory", "记忆", "设置-记忆", "memory panel", "指令文件", "归档", "全局", "项目", "添加记忆"},
       {"Identify the active Memory settings component and current browser-rendered state before editing.",
        "Keep active memories, archived memories, instruction files, and suggestions visually distinct.",
        "Use neutral secondary actions and confirmation for persistent writes or archive operations.",
        "Run frontend checks and verify the affected Memory page in the in-app browser."}},
      {"desktop-ui-iteration", "Apply focused desktop UI layout feedback, preserve existing design tokens, and verify in browser.",
       "recent history repeatedly involved screenshot-driven desktop UI layout and interaction feedback",
       {"ui", "布局", "设计", "交互", "红框", "页面", "按钮", "浏览器", "frontend", "desktop"},
       {"Map the screenshot target to the exact component, selector, and state in source.",
        "Patch the smallest component and CSS surface using existing settings/page recipes.",
        "Check responsive behavior and text overflow for the changed controls.",
        "Verify with the running local UI instead of relying only on code inspection."}},
  };
  return categories;
}

// Collapses newlines, tabs and runs of blanks to one space and drops them at both ends, since
// stream extraction splits on whitespace. Text of blanks alone becomes "", which callers test for.
std::string OneLine(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The form in which texts are compared: "Always  run\ntests" and "always run tests" give the same
// key. Both sides of a comparison must go through it.
std::string Key(std::string_view text) { return ToLowerASCII(OneLine(text)); }

// Counts code points rather than bytes, so the length limits treat Chinese and English text alike.
// The loop ends only because DecodeRune reports a length above zero for each step.
size_t Runes(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += static_cast<size_t>(DecodeRune(text, i).second)) ++n;
  return n;
}

// Cuts at a code point boundary, so a multibyte character is not split; a text shorter than n
// comes back whole.
std::string FirstRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += static_cast<size_t>(DecodeRune(text, i).second);
  return std::string(text.substr(0, i));
}

// Text of up to n runes is returned trimmed but otherwise unchanged. A longer one keeps n - 1
// runes and gains three dots: with n = 64, a 65-rune text becomes 63 runes plus "...".
std::string TruncateRunes(std::string_view text, int n) {
  if (n <= 0) return "";
  const std::string trimmed(TrimSpace(text));
  if (Runes(trimmed) <= static_cast<size_t>(n)) return trimmed;
  return FirstRunes(trimmed, static_cast<size_t>(n - 1)) + "...";
}

// Substring search without word boundaries; both sides are lowered, so the case of a keyword does
// not matter.
bool HasAny(std::string_view text, const std::vector<std::string_view>& words) {
  const std::string lower = ToLowerASCII(text);
  for (std::string_view w : words) {
    if (lower.find(ToLowerASCII(w)) != std::string::npos) return true;
  }
  return false;
}

// Takes the first candidate that leaves a non-empty slug. Wholly Chinese text has no ASCII letters
// or digits to keep, so it falls through to the fallback, and "candidate" covers a fallback that
// is empty too.
std::string SuggestionName(std::string_view name, std::string_view text, std::string_view fallback) {
  for (std::string_view candidate : {name, text, fallback}) {
    if (std::string slug = asciiSlug(candidate); !slug.empty()) return slug;
  }
  return "candidate";
}

// The fallback is used only when the text is blank; unlike the name, a Chinese title is kept as it
// is.
std::string SuggestionTitle(std::string_view text, std::string_view fallback) {
  const std::string title = TruncateRunes(OneLine(text), 64);
  return title.empty() ? std::string(fallback) : title;
}

// One line of proof, "session: excerpt", with the file name standing in when the session has no
// id.
std::string Evidence(const SuggestionSession& s, std::string_view text) {
  const std::string who = s.id.empty() ? fileutil::Base(s.path) : s.id;
  return who + ": " + TruncateRunes(OneLine(text), 160);
}

struct Statement {
  std::string text, reason;
};

// Finds the rule in one message, or nothing when no trigger occurs. The result runs from the
// trigger word to the end of the line, so "Please always run the tests" gives "always run the
// tests"; words before the trigger are lost.
std::optional<Statement> ExtractStatement(std::string_view content) {
  const std::string line = OneLine(content);
  const size_t runes = Runes(line);
  // Messages of 7 runes or fewer say too little and those above 420 are no single rule: 8 to 420
  // runes pass.
  if (runes <= 7 || runes > 420) return std::nullopt;
  const std::string lower = ToLowerASCII(line);
  for (const Trigger& t : kTriggers) {
    // The offset found in the lowered copy is used on the original line, which keeps its capitals.
    // That holds only while lowering leaves byte lengths unchanged.
    const size_t at = lower.find(t.word);
    if (at == std::string::npos) continue;
    std::string statement(TrimSpace(std::string_view(line).substr(at)));
    // A trigger followed directly by a mark is a label and is removed with it: "记住：用中文回答" (8
    // runes) becomes "用中文回答". Without a mark the trigger stays, because it is part of the rule's
    // meaning.
    for (std::string_view mark : {"：", ":", "-", "—"}) {
      const std::string lead = std::string(t.word) + std::string(mark);
      if (ToLowerASCII(statement).starts_with(lead)) statement = statement.substr(lead.size());
    }
    return Statement{std::string(TrimSpace(statement)), std::string(t.reason)};
  }
  return std::nullopt;
}

std::string MemoryType(std::string_view statement) {
  const std::string lower = ToLowerASCII(statement);
  if (HasAny(lower, {"http://", "https://", "github.com/"})) return "reference";
  if (HasAny(lower, {"反馈", "回复", "回答", "不要", "always", "never", "始终", "总是"})) return "feedback";
  if (HasAny(lower, {"项目", "分支", "pr", "pull request", "仓库", "repo", "约定"})) return "project";
  return "user";
}

// Builds the Markdown note that is saved if the user accepts. The reason and the evidence line are
// left out when their source is empty, so no empty brackets appear.
std::string MemoryBody(const std::string& statement, const std::string& reason, const SuggestionSession& s) {
  std::string body = std::string(TrimSpace(statement)) + "\n\n**Why:** Suggested from recent local history";
  if (!reason.empty()) body += " (" + reason + ")";
  body += ".\n**How to apply:** Treat this as durable guidance only after the user confirms it still applies.\n";
  if (!s.id.empty()) body += "\nEvidence: [" + s.id + "] " + TruncateRunes(statement, 180);
  return body;
}

// Collects what is already remembered, instruction documents as well as stored memories, in Key
// form for the comparison in suggestMemories. The set must not be null; the caller checks this.
std::vector<std::string> ExistingTexts(const memory::Set* set) {
  std::vector<std::string> out;
  for (const memory::Source& d : set->Docs) out.push_back(Key(d.Body));
  // A memory's fields are joined into one text, so a candidate found in any of them counts as
  // known.
  for (const memory::Memory& m : set->Store.List()) {
    out.push_back(Key(m.Name + " " + m.Title + " " + m.Description + " " + m.Body));
  }
  return out;
}

// Turns a skill name into a title: "vusk-pr-followup" becomes "vusk pr followup", loses its prefix
// and ends as "Pr Followup". The prefix test has a space in it because the hyphens are replaced
// first.
std::string SkillHeading(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  if (spaced.starts_with("vusk ")) spaced = spaced.substr(5);
  std::string out;
  bool start = true;
  for (char c : spaced) {
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = c == ' ';
  }
  return out;
}

// Assembles the skill's Markdown without front matter; acceptSkillSuggestionForTab adds that when
// the skill is created.
std::string SkillBody(const Category& c, const std::vector<std::string>& evidence) {
  std::string body = "# " + SkillHeading(c.name) + "\n\nUse this skill when the user asks for this repeated VUSK workflow.\n\n## Evidence\n\n";
  for (const std::string& e : evidence) body += "- " + e + "\n";
  body += "\n## Workflow\n\n";
  int n = 0;
  for (std::string_view step : c.steps) body += std::to_string(++n) + ". " + std::string(step) + "\n";
  return body + "\n## Stop Condition\n\nFinish only after the requested change is implemented, verified, and any requested PR or UI update is delivered.\n";
}

// A value that is no object, a missing key and a non-string all read as "", so the accept methods
// need just one emptiness check for required fields.
std::string Field(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Starting from an explicit array keeps an empty list an array instead of null.
json::Value Strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// What the suggestion methods need from a tab. The shared pointer keeps the session controller
// alive even if the tab lets go of it meanwhile.
struct TabParts {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
};

// An unknown tab gives a null controller and an empty root. Both fields are read under one shared
// lock, so they belong together, and the lock is released before the slow work of loading sessions
// or saving begins.
TabParts PartsOf(App& app, const std::string& id) {
  TabPtr tab = app.tabs().tabByID(id);
  if (!tab) return {};
  std::shared_lock lock(app.tabs().mu);
  return {tab->Ctrl, tab->WorkspaceRoot};
}

}  // namespace

// Keeps ASCII letters and digits, turns separators (the ideographic space 0x3000 included) into
// single hyphens and drops other runes without a hyphen: "Run  tests.First" gives
// "run-tests-first". The result can be empty, which SuggestionName relies on. The 56-byte cap may
// cut right after a hyphen, hence the trimming at the end.
std::string asciiSlug(std::string_view text) {
  const std::string lower = ToLowerASCII(TrimSpace(text));
  std::string slug;
  for (size_t i = 0; i < lower.size() && slug.size() < 56;) {
    const auto [rune, len] = DecodeRune(lower, i);
    i += static_cast<size_t>(len);
    if ((rune >= '0' && rune <= '9') || (rune >= 'a' && rune <= 'z')) {
      slug += static_cast<char>(rune);
    } else if ((rune == '-' || rune == '.' || rune == '_' || rune == ' ' || rune == '\t' || rune == '\n' || rune == '\r' ||
                rune == 0x3000) &&
               !slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// Reads sessions in the order ListSessions returns them. A blank folder or a failed listing yields
// no sessions rather than an error.
std::vector<SuggestionSession> loadSuggestionSessions(const std::string& dir) {
  std::vector<SuggestionSession> out;
  if (TrimSpace(dir).empty()) return out;
  auto listed = sessionfile::ListSessions(dir);
  if (!listed.ok()) return out;
  for (const sessionfile::SessionInfo& info : *listed) {
    // The limit counts loaded sessions only; a file that fails to load is skipped and does not use
    // up a place.
    if (out.size() >= kMaxSuggestionSessions) break;
    auto session = sessionfile::LoadSession(info.Path);
    if (!session.ok()) continue;
    SuggestionSession s{.path = info.Path, .id = fileutil::Base(info.Path), .userMessages = {}};
    // The id is the file name without its last extension, "a.b.jsonl" giving "a.b". A name whose
    // only dot comes first is left whole, so the id does not become empty.
    if (const size_t dot = s.id.rfind('.'); dot != std::string::npos && dot > 0) s.id.resize(dot);
    for (const auto& m : *(*session)->View()) {
      if (m.Role == provider::kRoleUser) s.userMessages.push_back(m.Content);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Works through sessions and messages in the order given, so when the limit is reached the earlier
// ones win. Each message yields at most one candidate.
std::vector<MemorySuggestion> suggestMemories(const memory::Set* set, const std::vector<SuggestionSession>& sessions) {
  std::vector<MemorySuggestion> out;
  if (set == nullptr || sessions.empty()) return out;
  const std::vector<std::string> existing = ExistingTexts(set);
  std::set<std::string> seen;
  for (const SuggestionSession& s : sessions) {
    for (const std::string& message : s.userMessages) {
      const std::optional<Statement> st = ExtractStatement(message);
      if (!st) continue;
      const std::string key = Key(st->text);
      if (key.empty() || seen.count(key)) continue;
      bool covered = false;
      // A candidate is known if it lies within an existing text or an existing text lies within
      // it: "always run tests" is dropped when a document says "always run tests before a commit".
      // Empty texts are passed over, since an empty string is found in everything and would
      // suppress every candidate.
      for (const std::string& e : existing) covered = covered || (!e.empty() && (e.find(key) != std::string::npos || key.find(e) != std::string::npos));
      if (covered) continue;
      seen.insert(key);
      // The number makes fallback names differ: the first suggestion without ASCII text is
      // "memory-candidate-1", and one in third place gets "memory-candidate-3".
      const std::string name = SuggestionName("", st->text, "memory-candidate-" + std::to_string(out.size() + 1));
      out.push_back({.id = "memory-" + name,
                     .name = name,
                     .title = SuggestionTitle(st->text, "Memory candidate"),
                     .description = OneLine(st->text),
                     .type = MemoryType(st->text),
                     .body = MemoryBody(st->text, st->reason, s),
                     .reason = st->reason,
                     .evidence = {Evidence(s, st->text)}});
      if (out.size() >= kMaxMemorySuggestions) return out;
    }
  }
  return out;
}

// Offers a category when at least two sessions mention it and no skill of that name is installed.
// The root decides only the proposed scope.
std::vector<SkillSuggestion> suggestSkills(const std::vector<SuggestionSession>& sessions, const std::string& root,
                                           const std::vector<skill::Skill>& skills) {
  std::vector<SkillSuggestion> out;
  if (sessions.empty()) return out;
  std::set<std::string> have;
  for (const skill::Skill& s : skills) have.insert(config::SkillNameKey(s.Name));
  for (const Category& c : Categories()) {
    if (have.count(std::string(c.name))) continue;
    std::vector<std::string> evidence;
    std::set<std::string> from;
    for (const SuggestionSession& s : sessions) {
      if (evidence.size() >= 4) break;
      // One excerpt per session id, so three mentions within one conversation count once and do
      // not make a workflow look repeated. Collecting stops at four excerpts.
      if (from.count(s.id)) continue;
      for (const std::string& m : s.userMessages) {
        if (OneLine(m).empty() || !HasAny(OneLine(m), c.keywords)) continue;
        evidence.push_back(Evidence(s, m));
        from.insert(s.id);
        break;
      }
    }
    if (evidence.size() < 2) continue;
    out.push_back({.id = "skill-" + std::string(c.name),
                   .name = std::string(c.name),
                   .description = std::string(c.description),
                   .scope = TrimSpace(root).empty() ? "global" : "project",
                   .body = SkillBody(c, evidence),
                   .reason = std::string(c.reason),
                   .evidence = evidence});
  }
  return out;
}

// The view starts out with all its keys filled, so the page gets the same shape when the tab, its
// controller or its memory is absent; "available" then stays false.
json::Value memorySuggestionsForTab(App& app, const std::string& tab_id) {
  json::Value view{{"memories", json::Value::array()},
                   {"skills", json::Value::array()},
                   {"generatedAt", FormatRFC3339Fixed(std::chrono::system_clock::now(), 0)},
                   {"available", false},
                   {"source", ""}};
  const TabParts tab = PartsOf(app, tab_id);
  const std::shared_ptr<const memory::Set> set = tab.ctrl ? tab.ctrl->Memory() : nullptr;
  if (!set) return view;
  view["available"] = true;
  view["source"] = "local-history";
  // The controller is non-null from here on, because a memory set can only have come from one.
  const std::vector<SuggestionSession> sessions = loadSuggestionSessions(tab.ctrl->SessionDir());
  for (const MemorySuggestion& m : suggestMemories(set.get(), sessions)) {
    view["memories"].push_back({{"id", m.id}, {"name", m.name}, {"title", m.title}, {"description", m.description},
                                {"type", m.type}, {"body", m.body}, {"reason", m.reason}, {"evidence", Strings(m.evidence)}});
  }
  for (const SkillSuggestion& s : suggestSkills(sessions, tab.root, tab.ctrl->AllSkills())) {
    view["skills"].push_back({{"id", s.id}, {"name", s.name}, {"description", s.description}, {"scope", s.scope},
                              {"body", s.body}, {"reason", s.reason}, {"evidence", Strings(s.evidence)}});
  }
  return view;
}

// Saves the draft the page sends back. Without a controller it returns an empty string and no
// error, whereas a blank description or body is an error.
Result<std::string> acceptMemorySuggestionForTab(App& app, const std::string& tab_id, const json::Value& suggestion) {
  const TabParts tab = PartsOf(app, tab_id);
  if (!tab.ctrl) return std::string();
  const std::string description = OneLine(Field(suggestion, "description"));
  const std::string body(TrimSpace(Field(suggestion, "body")));
  if (description.empty() || body.empty()) return Error::New("memory suggestion requires description and body");
  memory::Memory note;
  // The name is made a slug again whatever the page sent; if nothing is left of it, the
  // description supplies one.
  note.Name = SuggestionName(Field(suggestion, "name"), description, "memory-candidate");
  note.Title = OneLine(Field(suggestion, "title"));
  note.Description = description;
  note.Type = memory::NormalizeType(Field(suggestion, "type"));
  note.Body = body;
  return tab.ctrl->SaveMemory(note);
}

// Creates the skill through a store set up from the tab's root and configuration. No controller is
// needed, so a missing tab is handled as an empty root.
Result<std::string> acceptSkillSuggestionForTab(App& app, const std::string& tab_id, const json::Value& suggestion) {
  const TabParts tab = PartsOf(app, tab_id);
  const std::string name(TrimSpace(Field(suggestion, "name")));
  const std::string body(TrimSpace(Field(suggestion, "body")));
  const std::string description = OneLine(Field(suggestion, "description"));
  if (name.empty() || body.empty() || description.empty()) {
    return Error::New("skill suggestion requires name, description, and body");
  }
  skill::Options o;
  o.ProjectRoot = std::string(TrimSpace(tab.root));
  o.HomeDir = config::userHomeDir();
  o.VUSKHomeDir = config::vuskHomeDir();
  o.MaxDepth = 3;
  // Only the configuration lookup falls back to the current directory; the store still sees the
  // empty project root.
  const std::string dir = o.ProjectRoot.empty() ? "." : o.ProjectRoot;
  if (auto cfg = config::LoadForRoot(dir, hook::IsTrusted(dir)); cfg.ok()) {
    o.CustomPaths = cfg->SkillCustomPaths();
    o.ExcludedPaths = cfg->SkillExcludedPaths();
    const int64_t depth = cfg->SkillMaxDepth();
    // Zero means unset and gives 3; other values are held to 1 through 5, so 9 becomes 5 and -2
    // becomes 1. If the configuration cannot be loaded, the depth of 3 set above remains.
    o.MaxDepth = depth == 0 ? 3 : static_cast<int>(std::clamp<int64_t>(depth, 1, 5));
  }
  o.DisableBuiltins = true;
  // Takes in what the store prints, and is not read. The store holds its address, so it must be
  // declared first and thereby destroyed last.
  std::ostringstream dropped;
  o.Stderr = &dropped;
  const skill::Store store(o);
  // The project scope is used unless "global" was asked for or the store has none; a missing or
  // unknown scope therefore also means project where possible.
  const std::string scope = TrimSpace(Field(suggestion, "scope")) == "global" || !store.HasProjectScope() ? "global" : "project";
  // The description went through OneLine, so it cannot spill over onto further front matter lines.
  const std::string content = "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body + "\n";
  return store.CreateWithContent(name, scope, content);
}

// Binds the page's method names. The ForTab forms take the tab id first and the suggestion second;
// the short forms take the suggestion first and pass an empty id. The handlers keep a reference to
// app, which must outlive them.
void registerMemorySuggestionMethods(App& app) {
  BoundMethods& m = app.methods();
  // A missing argument becomes null, which Field reads as empty strings. The handlers capture
  // these helpers by value because they run after this function has returned.
  auto arg = [](const json::Value& args, size_t i) { return args.is_array() && args.size() > i ? args[i] : json::Value(); };
  auto id = [arg](const json::Value& args) {
    const json::Value v = arg(args, 0);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  m.Register("MemorySuggestions", [&app](const json::Value&) -> Result<json::Value> { return memorySuggestionsForTab(app, ""); });
  m.Register("MemorySuggestionsForTab", [&app, id](const json::Value& args) -> Result<json::Value> {
    return memorySuggestionsForTab(app, id(args));
  });
  m.Register("AcceptMemorySuggestion", [&app, arg](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(acceptMemorySuggestionForTab(app, "", arg(args, 0))));
  });
  m.Register("AcceptMemorySuggestionForTab", [&app, arg, id](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(acceptMemorySuggestionForTab(app, id(args), arg(args, 1))));
  });
  m.Register("AcceptSkillSuggestion", [&app, arg](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(acceptSkillSuggestionForTab(app, "", arg(args, 0))));
  });
  m.Register("AcceptSkillSuggestionForTab", [&app, arg, id](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(acceptSkillSuggestionForTab(app, id(args), arg(args, 1))));
  });
}

}  // namespace vusk::desktop
