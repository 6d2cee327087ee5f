// Code navigation through language servers. A `Manager` holds the table of known servers, picks
// the server for a file by its extension, starts it on the first query of its language (one
// child process per language, found on the search path, never shipped) and keeps it running
// until Close. The assembly creates one manager per conversation and registers `Tools(manager)`
// (lsp_definition, lsp_references, lsp_hover, lsp_diagnostics).
//
//   auto m = lsp::NewManager("/work/project", lsp::DefaultSpecs());
//   for (auto& t : lsp::Tools(m)) registry.Add(t);
//   ...
//   m->Close();
//
// Invariant: the manager's lock is never held while a server starts; concurrent first queries
// of one language start it once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/lsp/client.h"
#include "internal/tool/builtin/lsp_tools.h"
#include "internal/tool/tool.h"

namespace vusk::lsp {

// How to run one language server.
struct ServerSpec {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string LanguageID;
  std::vector<std::string> Extensions;  // with the leading dot
  std::string InstallHint;
  friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

// The built-in table, keyed by language key ("go", "cpp", ...); a fresh copy each call.
std::map<std::string, ServerSpec> DefaultSpecs();
// `base` overlaid with the configuration's `servers` entries: for a known key each non-empty
// command, language identifier, install hint, argument list, environment and extension list
// replaces the built-in value; a new key starts from nothing; a server left without a language
// identifier takes its key.
std::map<std::string, ServerSpec> MergeSpecs(std::map<std::string, ServerSpec> base,
                                             const std::map<std::string, config::LSPServer>& servers);

// The executable of a server is not on the search path.
struct notInstalledError : ErrorDetail {
  std::string command;
  std::string hint;
};

// The answer of a query the server refused while it indexes.
inline constexpr std::string_view kStillIndexing =
    "the language server is still indexing this workspace — run the query again in a few seconds";

class Manager : public builtin::CodeNavigator {
 public:
  Manager(std::string wsRoot, std::map<std::string, ServerSpec> specs,
          ClientTimings timings = {});
  ~Manager() override;

  Result<std::string> Definition(const Context& ctx, std::string_view file, int64_t line,
                                 std::string_view symbol) override;
  Result<std::string> References(const Context& ctx, std::string_view file, int64_t line,
                                 std::string_view symbol) override;
  Result<std::string> Hover(const Context& ctx, std::string_view file, int64_t line,
                            std::string_view symbol) override;
  Result<std::string> Diagnostics(const Context& ctx, std::string_view file) override;
  // Shuts down every running server and ends the servers' lifetime context.
  void Close();

 private:
  struct Prepared {
    std::shared_ptr<client> c;
    std::string path;  // absolute
    std::string uri;
    Position pos;
  };
  std::string absPath(std::string_view file) const;
  Result<std::shared_ptr<client>> resolve(const std::string& path);
  Result<std::shared_ptr<client>> spawn(const ServerSpec& spec);
  Result<Prepared> prepare(std::string_view file, int64_t line, std::string_view symbol);
  Result<std::string> positionQuery(const Context& ctx, std::string_view file, int64_t line,
                                    std::string_view symbol, std::string_view method,
                                    std::string_view kind);

  Context root_ = Context::Background();  // lifetime of all servers; cancelled by Close
  std::function<void()> cancel_;
  const std::string ws_root_;
  const std::map<std::string, ServerSpec> specs_;
  std::map<std::string, std::string> ext_index_;  // lower-case extension -> language key
  const ClientTimings timings_;

  std::mutex mu_;  // guards clients_ and starting_
  std::map<std::string, std::shared_ptr<client>> clients_;
  std::map<std::string, std::shared_ptr<Channel<bool>>> starting_;  // closed when a start ends
};

// A manager for the workspace root `wsRoot` (absolute) and the server table `specs`. Starts
// nothing.
std::shared_ptr<Manager> NewManager(std::string wsRoot, std::map<std::string, ServerSpec> specs);
// The four navigation tools of `m`.
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> m);

}  // namespace vusk::lsp
