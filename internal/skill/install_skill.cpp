// install_skill: the model writes a new playbook as <skills root>/<name>/SKILL.md. The file is
// created exclusively, so two calls for one name cannot both write.
#include <utility>

#include "internal/base/strings.h"
#include "internal/skill/tool_support.h"
#include "internal/tool/builtin/args.h"

namespace vusk::skill {
namespace {

// Joins the words with single spaces, so "a\n  b" becomes "a b" and text of white space alone
// becomes "". This keeps a value on one front matter line.
std::string collapseSpaces(std::string_view text) {
  std::string out;
  for (std::string_view word : SplitFields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Execute decodes the arguments, settles scope and run mode, renders the file text and hands it to
// the store, then tells the hook and reports the path. Errors up to and including the store call
// return before the hook runs. Description and Schema only tell the model what to send; Execute
// checks the values itself.
class InstallSkillTool : public tool::Tool {
 public:
  InstallSkillTool(StorePtr store, InstalledHook hook)
      : store_(std::move(store)), hook_(std::move(hook)) {}

  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }

  std::string Description() const override {
    std::string out =
        "Author and save a new skill — a reusable playbook future turns invoke via run_skill (or "
        "/<name>). Runnable immediately this turn; appears in the pinned Skills index on the next "
        "launch. ";
    // Without a project scope the text offers only 'global', matching the refusal of 'project' in
    // Execute.
    if (store_->HasProjectScope()) {
      out +=
          "'project' (default) writes to <repo>/.vusk/skills/ (this workspace only); 'global' "
          "writes to the VUSK home skills directory (every project).";
    } else {
      out +=
          "'global' (only option — no project workspace) writes to the VUSK home skills "
          "directory.";
    }
    return out;
  }

  std::string Schema() const override {
    auto enumProp = [](std::initializer_list<const char*> values, std::string_view description) {
      json::Value p = detail::StringProp(description);
      json::Value e = json::Value::array();
      for (const char* v : values) e.push_back(v);
      p["enum"] = std::move(e);
      return p;
    };
    json::Value props = {
        {"name", detail::StringProp("Identifier — letters/digits/_/-/., 1-64 chars, starts "
                                    "alphanumeric. Becomes the skill folder name under the "
                                    "selected skills directory.")},
        {"description", detail::StringProp("≤120-char one-liner shown in the pinned Skills index "
                                           "— future agents read it to decide whether to "
                                           "invoke.")},
        {"body", detail::StringProp("Markdown playbook. For subagent skills, write the "
                                    "subagent's persona/rules — it gets no context besides "
                                    "'arguments' at runtime.")},
        {"scope", enumProp({"project", "global"},
                           "Where to write. Defaults to project when a workspace exists, else "
                           "global.")},
        {"runAs", enumProp({"inline", "subagent"},
                           "inline (default) folds the body into the parent turn; subagent "
                           "spawns an isolated child loop returning only its final answer (use "
                           "for context-heavy work).")},
        {"model", detail::StringProp("Optional model override for runAs=subagent (a configured "
                                     "provider/model name). Ignored otherwise.")},
        {"effort", detail::StringProp(
                       "Optional effort for runAs=subagent (e.g. high, max). Ignored otherwise.")},
        {"allowedTools",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Optional tool allowlist for runAs=subagent (e.g. ['read_file','grep'])."}}},
    };
    return detail::SchemaText({{"type", "object"},
                               {"properties", props},
                               {"required", json::Value::array({"name", "description", "body"})}});
  }

  tool::CallResult Execute(const tool::CallContext&, std::string_view args) const override {
    // The values come back in the order of this list and are read by position below: f[0] is the
    // name, f[2] the body, f[6] the effort. A new key belongs at the end, or the indexes must move
    // with it.
    auto fields = detail::DecodeStrings(
        args, {"name", "description", "body", "scope", "runAs", "model", "effort"});
    if (!fields.ok()) return fields.error();
    std::vector<std::string> tools;
    // allowedTools is a list rather than a string, so it takes a second pass over the same
    // arguments. A failed read of the list is reported as invalid arguments.
    if (auto obj = builtin::ParseArgs(args); obj.ok()) {
      if (Status st = builtin::ReadStringList(*obj, "allowedTools", tools); !st.ok()) {
        return builtin::InvalidArgs(st.error());
      }
    }
    const auto& f = *fields;
    const std::string name(TrimSpace(f[0]));
    // Collapsed before the empty test, so a description of line breaks alone is refused, and a
    // wrapped one fits the single front matter line that RenderSkillFile writes.
    const std::string description = collapseSpaces(f[1]);
    if (name.empty()) return Error::New("install_skill requires a non-empty 'name'");
    if (description.empty()) {
      return Error::New(
          "install_skill requires a non-empty 'description' — it is what appears in the Skills "
          "index");
    }
    // Only the test trims; the body itself goes on unchanged, so the indentation of its first line
    // is kept.
    if (TrimSpace(f[2]).empty()) {
      return Error::New(
          "install_skill requires a non-empty 'body' — the playbook the skill executes");
    }
    std::string scope(TrimSpace(f[3]));
    // A missing or unknown scope falls back to the default instead of failing: "Project" with a
    // capital letter becomes project in a workspace and global elsewhere.
    if (scope != kScopeGlobal && scope != kScopeProject) {
      scope = store_->HasProjectScope() ? kScopeProject : kScopeGlobal;
    }
    // Reached only when the caller asked for project by name, as the fallback above never picks it
    // without a workspace. Refusing avoids a silent write to the global folder.
    if (scope == kScopeProject && !store_->HasProjectScope()) {
      return Error::New("install_skill: scope='project' requires a workspace — use scope='global'");
    }
    // Only the exact text "subagent" after trimming selects that mode; anything else runs inline,
    // and RenderSkillFile then drops model, effort and tools.
    const std::string run_as = TrimSpace(f[4]) == kRunSubagent ? kRunSubagent : kRunInline;
    const std::string content = RenderSkillFile(name, description, f[2], run_as, f[5], f[6], tools);
    auto path = store_->CreateWithContent(name, scope, content);
    if (!path.ok()) return std::move(path).error();
    // The hook is optional and runs once the file has been created, with the settled scope. A
    // failure to write the result text below does not undo the installation.
    if (hook_) hook_(name, *path, scope);
    // scope and runAs report the values in effect, which can differ from what the call passed.
    json::Map result = {
        {"name", name},
        {"note", "Callable now via run_skill({name}) or /" + name +
                     ". Appears in the pinned Skills index on the next launch."},
        {"ok", true},
        {"path", *path},
        {"runAs", run_as},
        {"scope", scope},
    };
    auto text = json::Write(result);
    if (!text.ok()) return std::move(text).error();
    return std::move(text).value();
  }

 private:
  StorePtr store_;
  InstalledHook hook_;
};

}  // namespace

// Name and description are written as given, so the caller must pass them without line breaks. The
// keys are ones that ParseText reads back.
std::string RenderSkillFile(std::string_view name, std::string_view description,
                            std::string_view body, std::string_view run_as, std::string_view model,
                            std::string_view effort,
                            const std::vector<std::string>& allowed_tools) {
  std::string out =
      "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n";
  // An inline skill gets no runAs line: ParseText takes a text without runas, context or agent as
  // inline.
  if (run_as == kRunSubagent) {
    // Each value stays on its line: a line break in a model name must not start a new key.
    out += "runAs: subagent\n";
    if (std::string m = collapseSpaces(model); !m.empty()) out += "model: " + m + "\n";
    if (std::string e = collapseSpaces(effort); !e.empty()) out += "effort: " + e + "\n";
    std::string tools;
    // Blank entries are skipped before the separator is added, so "read_file", " " and "grep" give
    // "read_file, grep". ParseText splits this line at commas again.
    for (const auto& t : allowed_tools) {
      std::string one = collapseSpaces(t);
      if (one.empty()) continue;
      if (!tools.empty()) tools += ", ";
      tools += one;
    }
    if (!tools.empty()) out += "allowed-tools: " + tools + "\n";
  }
  // Only the end is trimmed, so that the file closes with one line feed: "Do x.\n\n" ends as "Do
  // x.\n". A blank body becomes empty, where npos + 1 would have wrapped to 0.
  const size_t end = body.find_last_not_of(" \t\r\n");
  body = end == std::string_view::npos ? std::string_view() : body.substr(0, end + 1);
  out += "---\n\n" + std::string(body) + "\n";
  return out;
}

// `on_installed` may be empty, since Execute tests it before the call.
tool::ToolPtr NewInstallSkillTool(StorePtr store, InstalledHook on_installed) {
  return std::make_shared<InstallSkillTool>(std::move(store), std::move(on_installed));
}

}  // namespace vusk::skill
