/*
 * Turns a loosely written token mode into one of two names, picks the built-in tools economy mode
 * keeps, and implements the tool that switches optional sources on. A call to that tool is parsed,
 * its source word is mapped to a fixed name through a table, and the matching function from
 * ToolSources is run under a lock. Failures come back as errors the model can read, while a
 * refusal in plan mode and the server listing are ordinary text.
 */
#include "internal/boot/token_mode.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"

namespace vusk::boot {
namespace {

// The source names here are repeated in kSchema and kSources, and nothing ties the three together:
// a source added to one has to be added to the others by hand.
constexpr std::string_view kDescription =
    "Token economy mode only: enable an optional tool source when the task needs it. Sources: "
    "skills, mcp, lsp, web_fetch, install_source, task. For mcp, pass the configured server "
    "name; omit name to list servers. Newly enabled tools are available on the next model "
    "request.";

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"source":{"type":"string","description":"Tool source to enable: skills, mcp, lsp, web_fetch, install_source, or task."},"name":{"type":"string","description":"For source=mcp, the configured server name. Omit to list configured MCP servers without connecting them."}},"required":["source"]})";

// The array has a fixed five places, so a row with fewer spellings ends in empty views. SourceOf
// has to skip these, or a blank argument would match the first row.
struct SourceForms {
  std::string_view source;
  std::array<std::string_view, 5> forms;
};
constexpr SourceForms kSources[] = {
    {"skills", {"skills", "skill"}},
    {"mcp", {"mcp", "plugin", "plugins", "server", "servers"}},
    {"lsp", {"lsp", "language_server", "language-servers"}},
    {"web_fetch", {"web_fetch", "web", "fetch", "webfetch"}},
    {"install_source", {"install_source", "install", "installer"}},
    {"task", {"task", "subagent", "subagents"}},
};

// Compares whole words after trimming and lowercasing: " Language-Servers " gives "lsp", while
// "language-server" matches no row and gives nullopt. The returned view points into the static
// table, so it outlives the argument.
std::optional<std::string_view> SourceOf(std::string_view raw) {
  const std::string key = ToLower(TrimSpace(raw));
  for (const SourceForms& s : kSources) {
    for (std::string_view form : s.forms) {
      if (!form.empty() && form == key) return s.source;
    }
  }
  return std::nullopt;
}

class Connector final : public tool::Tool {
 public:
  explicit Connector(ToolSources sources) : s_(std::move(sources)) {}

  std::string Name() const override { return std::string(kConnectToolSourceName); }
  std::string Description() const override { return std::string(kDescription); }
  // Holds for the tool as a whole; the two sources that lead to writing are refused in plan mode
  // inside Execute.
  bool ReadOnly() const override { return true; }
  bool TalksOutside() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    std::string source_arg, name;
    {
      Result<json::Value> parsed = builtin::ParseArgs(args);
      if (!parsed.ok()) return builtin::InvalidArgs(parsed.error());
      if (Status st = builtin::ReadString(*parsed, "source", source_arg); !st.ok()) {
        return builtin::InvalidArgs(st.error());
      }
      if (Status st = builtin::ReadString(*parsed, "name", name); !st.ok()) {
        return builtin::InvalidArgs(st.error());
      }
    }
    const std::optional<std::string_view> source = SourceOf(source_arg);
    if (!source) {
      return Error::New("unknown tool source " + Quote(source_arg) +
                        "; available: " + Join(Available(), ", "));
    }
    // Taken after the arguments are checked, so a malformed call does not wait for a slow source.
    // It stays held while the enabling function runs, and the mutex is not recursive: an enabling
    // function must not call this same connector.
    std::lock_guard lock(mu_);
    if (*source == "skills") return Run(s_.skills, *source, ctx.ctx);
    if (*source == "lsp") return Run(s_.lsp, *source, ctx.ctx);
    if (*source == "web_fetch") return Run(s_.web_fetch, *source, ctx.ctx);
    if (*source == "task") {
      // Tested before Run, so plan mode gets this answer even when the session has no such
      // function.
      if (ctx.plan_mode) {
        return "task is unavailable in plan mode because it exposes a writer-capable sub-agent "
               "tool.";
      }
      return Run(s_.task, *source, ctx.ctx);
    }
    if (*source == "install_source") {
      if (ctx.plan_mode) {
        return "install_source is unavailable in plan mode because it can install or remove "
               "tools.";
      }
      return Run(s_.install, *source, ctx.ctx);
    }
    // SourceOf yields six names and five were handled above, so only "mcp" gets here. A new row in
    // kSources needs its own branch before this line, or it would be treated as a server request.
    return Mcp(ctx.ctx, std::string(TrimSpace(name)));
  }

 private:
  static tool::CallResult Run(const ToolSources::Enable& fn, std::string_view source,
                              const Context& ctx) {
    // Calling an empty std::function throws, so an absent source is turned into an error first.
    if (!fn) return Error::New(std::string(source) + " source is unavailable in this session");
    return Returned(fn(ctx));
  }

  static tool::CallResult Returned(Result<std::string> r) {
    if (!r.ok()) return std::move(r).error();
    return std::move(*r);
  }

  // A name goes to the enabling function without being compared with mcp_names, so an unknown
  // server is that function's to report. Without a name nothing is connected, and the listing
  // works even when the function is absent.
  tool::CallResult Mcp(const Context& ctx, const std::string& name) const {
    if (!name.empty()) {
      if (!s_.mcp) return Error::New("MCP source is unavailable in this session");
      return Returned(s_.mcp(ctx, name));
    }
    if (s_.mcp_names.empty()) return "No configured MCP servers are available in this session.";
    // Sorted in a copy, since s_ is const and calls must leave it as it was built.
    std::vector<std::string> names = s_.mcp_names;
    std::sort(names.begin(), names.end());
    return "Configured MCP servers: " + Join(names, ", ") +
           ". Call connect_tool_source again with source=\"mcp\" and name set to connect one "
           "server.";
  }

  std::vector<std::string> Available() const {
    std::vector<std::string> out;
    if (s_.skills) out.push_back("skills");
    // Configured names are enough here, because listing them works without a connecting function.
    if (s_.mcp || !s_.mcp_names.empty()) out.push_back("mcp");
    if (s_.lsp) out.push_back("lsp");
    if (s_.web_fetch) out.push_back("web_fetch");
    if (s_.install) out.push_back("install_source");
    if (s_.task) out.push_back("task");
    std::sort(out.begin(), out.end());
    return out;
  }

  const ToolSources s_;
  mutable std::mutex mu_;  // held for one whole call: sources are enabled one at a time
};

}  // namespace

std::string NormalizeTokenMode(std::string_view mode) {
  static const std::set<std::string, std::less<>> kEconomy = {
      "economy", "eco", "low", "lite", "save", "saving", "minimal"};
  return std::string(kEconomy.count(ToLower(TrimSpace(mode))) != 0 ? kTokenModeEconomy
                                                                  : kTokenModeFull);
}

const std::vector<std::string>& LeanBuiltins() {
  static const std::vector<std::string> kLean = {
      "bash",      "bash_output", "code_index", "complete_step", "edit_file", "glob",
      "grep",      "kill_shell",  "knowledge_base_search",       "ls",        "move_file",
      "multi_edit", "read_file",  "todo_write", "transcribe_audio",          "wait",
      "write_file"};
  return kLean;
}

std::vector<std::string> TokenEconomyBuiltins(const std::vector<std::string>& enabled) {
  const std::vector<std::string>& lean = LeanBuiltins();
  // An empty list means no choice was made and gives the whole lean set. A list that holds only
  // other tools gives an empty result instead, and the two must stay distinct.
  if (enabled.empty()) return lean;
  std::vector<std::string> out;
  for (const std::string& raw : enabled) {
    std::string name(TrimSpace(raw));
    if (name.empty() || std::find(lean.begin(), lean.end(), name) == lean.end()) continue;
    // A linear search keeps the caller's order: "grep", "web_fetch", " grep ", "read_file" becomes
    // "grep", "read_file".
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> AddTools(tool::Registry& reg, const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> names;
  // Each pointer is dereferenced, so none may be null. Sorting touches only the returned names;
  // the registry sees the tools in the given order.
  for (const tool::ToolPtr& t : tools) {
    names.push_back(t->Name());
    reg.Add(t);
  }
  std::sort(names.begin(), names.end());
  return names;
}

tool::ToolPtr NewToolSourceConnector(ToolSources sources) {
  return std::make_shared<Connector>(std::move(sources));
}

}  // namespace vusk::boot
