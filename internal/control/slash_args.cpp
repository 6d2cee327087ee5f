/*
 * Splits a typed line into the command word, the finished words and the partial word at its end,
 * picks a candidate list from the first two and narrows it by the third. SlashArgItems drives
 * this: ArgItemsFor chooses the list and filterSlash cuts it. The finished words include the
 * command itself, so a count of one means the first argument is being typed. Nothing is kept
 * between calls; candidates come from fixed tables, the message catalogue and the caller's
 * ArgData, and for /effort from a configuration loaded anew each time.
 */
#include "internal/control/slash_args.h"

#include <optional>
#include <set>

#include "internal/base/strings.h"
#include "internal/config/effort.h"
#include "internal/config/load.h"
#include "internal/hook/trust.h"
#include "internal/i18n/language.h"

namespace vusk::control {
namespace {

// Both separators are ASCII bytes, so a byte-wise scan for them cannot cut a character of valid
// UTF-8 in two.
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// A braced list is evaluated left to right, so Label is copied from `word` before Insert takes it
// by move. Keep that order.
SlashItem Word(std::string word, std::string hint) { return {word, std::move(word), std::move(hint), false}; }

// A sub-command that leads on to an argument: inserted with a space after it.
SlashItem Descending(const std::string& word, std::string hint) {
  // The trailing space turns the inserted word into a finished one: after "/skill show " the next
  // lookup sees two finished words and offers skill names.
  return {word, word + " ", std::move(hint), true};
}

// Only the name equal to `current` gets the hint; passing "" for both leaves each hint blank.
std::vector<SlashItem> Names(const std::vector<std::string>& names, const std::string& current,
                             const std::string& current_hint) {
  std::vector<SlashItem> out;
  for (const std::string& n : names) out.push_back(Word(n, n == current ? current_hint : ""));
  return out;
}

std::vector<SlashItem> SkillItems(const std::vector<skill::Skill>& skills) {
  std::vector<SlashItem> out;
  for (const skill::Skill& s : skills) out.push_back(Word(s.Name, s.Scope));
  return out;
}

std::vector<SlashItem> ThemeArgItems() {
  struct Style {
    const char* name;
    const char* kind;
    const char* accent;
  };
  static constexpr Style kStyles[] = {
      {"graphite", "dark", "warm clay accent"},       {"ember", "dark", "hot orange accent"},
      {"aurora", "dark", "cool teal accent"},         {"midnight", "dark", "quiet violet accent"},
      {"sandstone", "light", "default warm light accent"}, {"porcelain", "light", "soft violet light accent"},
      {"linen", "light", "muted coral light accent"}, {"glacier", "light", "cool blue accent"},
  };
  std::vector<SlashItem> out = {Word("auto", "mode · detect system or terminal background"),
                                Word("light", "mode · force light shell"),
                                Word("dark", "mode · force dark shell")};
  // The std::string conversion is what makes + join the texts, since two char pointers cannot be
  // added. "glacier" gets the hint "light · cool blue accent".
  for (const Style& s : kStyles) out.push_back(Word(s.name, std::string(s.kind) + " · " + s.accent));
  return out;
}

std::vector<SlashItem> SkillArgItems(const std::vector<std::string>& prior, const ArgData& d) {
  const auto& M = i18n::M();
  if (prior.size() == 1) {
    return {Descending("show", M.ArgSkillShow), Descending("enable", "enable a disabled skill"),
            Descending("disable", "disable an enabled skill"), Word("new", M.ArgSkillNew),
            Word("paths", M.ArgSkillPaths)};
  }
  // The second argument is the last one completed here, so "/skill show review " offers nothing.
  if (prior.size() != 2) return {};
  const std::string& sub = prior[1];
  // "cat" works here although the list above does not offer it. Enable and disable each list only
  // the skills they could change.
  if (sub == "show" || sub == "cat" || sub == "disable") return SkillItems(d.Skills);
  if (sub == "enable") return SkillItems(d.DisabledSkills);
  return {};
}

std::vector<SlashItem> MCPArgItems(const std::vector<std::string>& prior, std::string_view cur,
                                   const ArgData& d) {
  const auto& M = i18n::M();
  if (prior.size() == 1) {
    return {Descending("add", M.ArgMcpAdd),
            Descending("connect", "connect a configured MCP server"),
            Descending("show", "show MCP server details"),
            Descending("tools", "show MCP server tools"),
            Descending("remove", M.ArgMcpRemove),
            Word("import", "import MCP servers from cc-switch")};
  }
  // Present because the caller matched "/mcp", which is prior[0], and a count of one has already
  // returned.
  const std::string& sub = prior[1];
  // Tested before the word count because flags may follow a name, a URL or other flags, at any
  // depth. Without the dash nothing is offered: those words are free text.
  if (sub == "add" && cur.starts_with("-")) {
    return {Descending("--http", "Streamable HTTP URL"), Descending("--sse", "legacy SSE URL"),
            Descending("--env", "KEY=VALUE (stdio)"), Descending("--header", "KEY=VALUE (remote)")};
  }
  if (prior.size() != 2) return {};
  if (sub == "show" || sub == "tools") return Names(allMCPArgNames(d), "", "");
  if (sub == "remove" || sub == "rm") {
    std::vector<SlashItem> out;
    for (const std::string& n : d.ServerNames) out.push_back(Word(n, M.ArgMcpConnected));
    return out;
  }
  if (sub == "connect") {
    std::vector<SlashItem> out;
    for (const std::string& n : d.DisconnectedMCP) out.push_back(Word(n, "configured"));
    return out;
  }
  return {};
}

// The provider entry of the current model in the working directory's configuration.
std::optional<config::ProviderEntry> CurrentEffortEntry(const std::string& current_model) {
  // A blank model returns before any file is read.
  if (TrimSpace(current_model).empty()) return std::nullopt;
  Result<config::Config> cfg = config::LoadForRoot(".", hook::IsTrusted("."));
  if (!cfg.ok()) return std::nullopt;
  return cfg->ResolveModel(current_model);
}

std::vector<SlashItem> ArgItemsFor(std::string_view command, const std::vector<std::string>& prior,
                                   std::string_view cur, const ArgData& d) {
  const auto& M = i18n::M();
  const bool first = prior.size() == 1;
  if (command == "/skill" || command == "/skills") return SkillArgItems(prior, d);
  if (command == "/mcp") return MCPArgItems(prior, cur, d);
  // The two commands above have deeper arguments and must be handled first; those below complete
  // just one word. A line of blanks has no finished words, so it stops here too.
  if (!first) return {};
  if (command == "/goal") {
    // Written out in full because these two insert a trailing space yet do not descend: no
    // completion follows them.
    return {{"--research", "--research ", "force durable AutoResearch state", false},
            {"--simple", "--simple ", "force lightweight Goal", false},
            Word("status", "show active goal"), Word("clear", "stop goal mode")};
  }
  if (command == "/hooks") return {Word("list", M.ArgHooksList), Word("trust", M.ArgHooksTrust)};
  if (command == "/theme") return ThemeArgItems();
  if (command == "/model") return Names(d.ModelRefs, d.CurrentModel, M.ArgModelCurrent);
  if (command == "/provider") return Names(d.ProviderNames, d.CurrentProvider, M.ArgModelCurrent);
  if (command == "/effort") return effortArgItems(d.CurrentModel);
  if (command == "/language") {
    return {Word("auto", M.ArgLanguageAuto), Word("en", M.ArgLanguageEn), Word("zh", M.ArgLanguageZh)};
  }
  if (command == "/auto-plan") {
    return {Word("off", "manual plan mode only"), Word("on", "auto-enter plan mode for complex tasks")};
  }
  if (command == "/reasoning-language") {
    return {Word("auto", "follow conversation language"), Word("zh", "prefer Chinese visible reasoning"),
            Word("en", "prefer English visible reasoning")};
  }
  return {};
}

}  // namespace

std::vector<SlashItem> effortArgItems(const std::string& current_model) {
  const auto& M = i18n::M();
  const std::optional<config::ProviderEntry> entry = CurrentEffortEntry(current_model);
  const config::EffortCapability cap = config::EffortCapabilityForEntry(entry ? &*entry : nullptr);
  const std::pair<const char*, const std::string*> hints[] = {
      {"auto", &M.ArgEffortAuto}, {"low", &M.ArgEffortLow},     {"medium", &M.ArgEffortMedium},
      {"high", &M.ArgEffortHigh}, {"xhigh", &M.ArgEffortXHigh}, {"max", &M.ArgEffortMax}};
  std::vector<SlashItem> out;
  // The capability decides which levels appear and in what order. The table only supplies hints,
  // so a level it lacks is still offered, with a blank one.
  for (const std::string& level : cap.Levels) {
    std::string hint;
    for (const auto& [name, text] : hints) {
      if (level == name) hint = *text;
    }
    out.push_back(Word(level, std::move(hint)));
  }
  return out;
}

std::vector<std::string> allMCPArgNames(const ArgData& d) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto* list : {&d.ServerNames, &d.ConfiguredMCP, &d.DisconnectedMCP}) {
    for (const std::string& n : *list) {
      // The blank test runs first, so blank names never enter `taken`; insert reports true only
      // for a name's first occurrence.
      if (!TrimSpace(n).empty() && taken.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

std::vector<SlashItem> filterSlash(std::string_view line, size_t from, std::string_view cur,
                                   std::vector<SlashItem> raw) {
  const std::string want = ToLower(cur);
  // `from` must not exceed the line's length, or substr throws.
  const std::string_view head = line.substr(0, from);
  std::vector<SlashItem> out;
  for (SlashItem& item : raw) {
    if (!ToLower(item.Label).starts_with(want)) continue;
    // Compares exact bytes, unlike the prefix test above: "/goal STATUS" still offers "status".
    // "/skill show" still offers "show", since its insertion adds a space.
    if (head.size() + item.Insert.size() == line.size() && line.substr(from) == item.Insert) continue;
    out.push_back(std::move(item));
  }
  return out;
}

SlashArgCompletion SlashArgItems(std::string_view line, const ArgData& d) {
  size_t cmd_end = 0;
  while (cmd_end < line.size() && !IsBlankOrTab(line[cmd_end])) ++cmd_end;
  // With no blank yet the command word itself is being typed, which is not completed here.
  if (cmd_end == line.size()) return {};
  // The cursor is taken to be at the end of the line. The scan stops just after the last blank, so
  // a line ending in one gives an empty word, which matches every candidate. For "/goal ST" the
  // offset is 6 and the word "ST".
  size_t from = line.size();
  while (from > 0 && !IsBlankOrTab(line[from - 1])) --from;
  const std::string_view cur = line.substr(from);
  std::vector<std::string> prior;
  for (std::string_view w : SplitFields(line.substr(0, from))) prior.emplace_back(w);
  SlashArgCompletion out;
  out.from = from;
  out.items = filterSlash(line, from, cur, ArgItemsFor(line.substr(0, cmd_end), prior, cur, d));
  return out;
}

}  // namespace vusk::control
