// The slash_command tool: expands a command or skill by name into the text the model follows in
// the same turn. It only returns text, so it is read-only.
#include <map>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/command/command.h"
#include "internal/skill/render.h"
#include "internal/tool/builtin/args.h"

namespace vusk::command {
namespace {

constexpr std::string_view kNone = "No slash commands are configured in this project.";

// Used both when entries are stored and when one is looked up, so " /review " and "review" meet at
// the same key. Only one leading slash is removed.
std::string cleanName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.starts_with("/")) name.remove_prefix(1);
  return std::string(name);
}

// The entries and names are set up in the constructor and only read afterwards. Each entry carries
// its own Render function, so the tool needs nothing from the folders or skills the entries came
// from.
class SlashCommandTool : public tool::Tool {
 public:
  // Entries whose name is empty after cleaning are dropped. When two share a name the later one
  // stays, so with the order SlashEntries uses, a command replaces a skill of the same name.
  explicit SlashCommandTool(const std::vector<SlashEntry>& entries) {
    for (const SlashEntry& e : entries) {
      std::string name = cleanName(e.Name);
      if (name.empty()) continue;
      SlashEntry stored = e;
      stored.Name = name;
      entries_[name] = std::move(stored);
    }
    // Filled from the map and not from the input, which makes the list sorted and free of
    // duplicates.
    for (const auto& [name, _] : entries_) names_.push_back(name);
  }

  std::string Name() const override { return "slash_command"; }
  bool ReadOnly() const override { return true; }

  // Carries the current names in the text, so the model can pick a command without asking for the
  // list first.
  std::string Description() const override {
    std::string out =
        "Invoke a project slash command (a reusable prompt template or skill) by name. Returns "
        "the command's expanded prompt text for you to act on in this turn — it does not run on "
        "its own. Call with an empty command (or \"list\") to see what's available. ";
    if (names_.empty()) return out + std::string(kNone);
    return out + "Available: " + Join(names_, ", ") + ".";
  }

  std::string Schema() const override {
    // No property is marked as required, which matches Execute: a call without arguments is valid
    // and returns the list.
    json::Value schema = {
        {"type", "object"},
        {"properties",
         {{"command",
           {{"type", "string"},
            {"description",
             "Slash command name (with or without a leading slash). Empty or "
             "\"list\" returns the available commands."}}},
          {"arguments",
           {{"type", "string"},
            {"description",
             "Arguments passed to the command, as you'd type them after the name "
             "(space-separated)."}}}}},
    };
    // If the schema can't be written, a bare object schema is returned so that the tool still has
    // one to give.
    auto text = json::Write(schema, {.escape_html = false});
    return text.ok() ? std::move(text).value() : std::string(R"({"type":"object"})");
  }

  // Blank arguments skip the parsing and leave the command empty, which leads to the list.
  // Arguments that don't parse, or a field that can't be read as a string, end in an InvalidArgs
  // result before any lookup.
  tool::CallResult Execute(const tool::CallContext&, std::string_view args) const override {
    std::string command;
    std::string arguments;
    if (!TrimSpace(args).empty()) {
      auto obj = builtin::ParseArgs(args);
      if (!obj.ok()) return builtin::InvalidArgs(obj.error());
      if (Status st = builtin::ReadString(*obj, "command", command); !st.ok()) {
        return builtin::InvalidArgs(st.error());
      }
      if (Status st = builtin::ReadString(*obj, "arguments", arguments); !st.ok()) {
        return builtin::InvalidArgs(st.error());
      }
    }
    const std::string name = cleanName(command);
    // The word "list" is reserved in any letter case and answered before the lookup. Other names
    // must match an entry's case exactly.
    if (name.empty() || ToLowerASCII(name) == "list") return list();
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return Error::New("no slash command " + Quote(name) + "; available: " + Join(names_, ", "));
    }
    std::vector<std::string> words;
    for (std::string_view w : SplitFields(arguments)) words.emplace_back(w);
    // An entry without a Render function gives an empty body instead of a call through an empty
    // function.
    const std::string rendered = it->second.Render ? it->second.Render(words) : std::string();
    return "Expanded /" + name + " — follow these instructions now:\n\n" + rendered;
  }

 private:
  // One line per entry, with blank parts left out, for example "- /fix [file] — Repairs a file".
  std::string list() const {
    if (names_.empty()) return std::string(kNone);
    std::string out = "Available slash commands:";
    for (const auto& name : names_) {
      const SlashEntry& e = entries_.at(name);
      out += "\n- /" + name;
      if (!e.ArgHint.empty()) out += " " + e.ArgHint;
      if (!e.Description.empty()) out += " — " + e.Description;
    }
    return out;
  }

  // Keyed by the cleaned name, which is also the Name inside each entry.
  std::map<std::string, SlashEntry> entries_;
  std::vector<std::string> names_;  // sorted
};

}  // namespace

// Skills come first and commands after them, an order the tool's handling of equal names depends
// on. A null skills pointer counts as an empty list.
std::vector<SlashEntry> SlashEntries(std::shared_ptr<const std::vector<skill::Skill>> skills,
                                     const std::vector<Command>& commands) {
  std::vector<SlashEntry> out;
  const size_t listed = skills ? skills->size() : 0;
  for (size_t i = 0; i < listed; ++i) {
    const skill::Skill& s = (*skills)[i];
    // Each closure shares ownership of the whole skill list and picks its skill by index, so the
    // list lives as long as any entry made from it.
    out.push_back({s.Name, s.Description, "", [skills, i](const std::vector<std::string>& words) {
                     return skill::Render((*skills)[i], Join(words, " "));
                   }});
  }
  for (const Command& c : commands) {
    // The command is captured by copy because the vector belongs to the caller and may be gone
    // when the entry is rendered.
    out.push_back({c.Name, c.Description, c.ArgHint,
                   [c](const std::vector<std::string>& words) { return c.Render(words); }});
  }
  return out;
}

// Moves the skills into shared ownership, so that the closures can keep them alive after this call
// returns.
std::vector<SlashEntry> SlashEntries(std::vector<skill::Skill> skills, const std::vector<Command>& commands) {
  return SlashEntries(std::make_shared<const std::vector<skill::Skill>>(std::move(skills)), commands);
}

tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries) {
  return std::make_shared<SlashCommandTool>(entries);
}

}  // namespace vusk::command
