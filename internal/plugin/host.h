// The tool servers connected for one controller: started together at the beginning of a
// session, added and removed while it runs, with their tools offered to the agent.
//
// Invariants: exposed tool names are unambiguous. The host records which server owns each
// exposed name and refuses a server whose tools would take a name another server holds, or
// whose tool prefix another server's name already gives, so removing one server (by its
// recorded names or by its prefix) never removes another's tools. At most one start per server name runs
// at a time; concurrent starts of one name share its outcome. Every eager start records its
// duration (startup_stats.h) and, when it succeeded, the server's tools (cache.h), in the
// background; Close waits for those writes.
//
//   auto [host, tools] = VUSK_TRY(plugin::Host::Start(life, specs, {.PerPluginTimeout = 5s}));
//   host->StartPhaseB(life, [&](std::string text) { notice(text); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/event/event.h"
#include "internal/plugin/cache.h"
#include "internal/plugin/client.h"
#include "internal/tool/tool.h"

namespace vusk::plugin {

struct StartPolicy {
  std::chrono::milliseconds PerPluginTimeout{0};  // zero: none of its own
  int Concurrency = 0;                            // zero or more than the servers: all at once
  bool AbortOnError = false;
};

inline constexpr auto kDefaultStartTimeout = std::chrono::seconds(5);
inline constexpr int kDefaultStartConcurrency = 8;

struct Failure {
  std::string Name;
  std::string Transport;
  std::string Error;  // one line, at most 500 bytes and "..."
};

struct ServerStatus {
  std::string Name;
  std::string Transport;
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  std::vector<ToolInfo> ToolList;
};

inline constexpr std::string_view kAlreadyConnectedCode = "plugin_server_already_connected";
bool IsServerAlreadyConnected(const Error& err);

// A failure of a tool of a recognised legal source (by its HTTPS address) that certainly means
// authentication or quota, wrapped so the agent moves to the next source instead of retrying;
// any other error unchanged.
Error ClassifyLegalRoutingError(const Spec& spec, Error err);

// A tool of a connected server as the agent sees it.
class RemoteTool : public tool::Tool {
 public:
  RemoteTool(std::shared_ptr<Client> client, ListedTool listed)
      : client_(std::move(client)), t_(std::move(listed)) {}
  std::string Description() const override { return t_.description; }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override;
  std::string Name() const override { return t_.name; }
  bool ReadOnly() const override { return t_.read_only; }
  std::string Schema() const override;
  const ListedTool& listed() const { return t_; }
  const std::string& server() const { return client_->name(); }

 private:
  std::shared_ptr<Client> client_;
  ListedTool t_;
};

// The cache entries of the remote tools among `tools`, in order.
std::vector<CachedTool> CachedToolsOf(const std::vector<tool::ToolPtr>& tools);

class Host {
 public:
  struct Started;
  static Result<Started> Start(const Context& ctx, const std::vector<Spec>& specs,
                               const StartPolicy& policy);
  ~Host();

  // Fetches prompts and resources over second connections in the background; each finished
  // list is announced on `sink` (when given) as an MCPSurfaceReady event,
  // "<server>: prompts ready (N items)".
  void StartPhaseB(const Context& ctx, event::SinkPtr sink);
  // Cancels the lazy starts and waits for them, closes every client, waits for the background
  // work. Later calls do nothing.
  void Close();

  Result<std::vector<tool::ToolPtr>> Add(const Context& ctx, const Spec& spec);
  Result<std::vector<tool::ToolPtr>> AddWithLifecycle(const Context& life, const Context& call,
                                                      const Spec& spec);
  // The removed server's tool names and placeholder names (also when no client was connected);
  // the caller drops exactly those from its registry. `found`: a connected client was closed.
  struct Removed {
    std::string prefix;
    std::vector<std::string> tool_names;
    bool found = false;
  };
  Removed Remove(const std::string& name);
  // Records the names of placeholders shown for `server` before it runs (lazy.h), so that
  // connecting or removing the server drops exactly them.
  void RecordPlaceholders(const std::string& server, const std::vector<std::string>& names);
  // Every name recorded for `server`: its connected tools and its placeholders.
  std::vector<std::string> RecordedNames(const std::string& server) const;
  Result<std::vector<tool::ToolPtr>> ToolsFor(const Context& ctx, const std::string& name);

  // The servers that are connected; one whose process ended is among Failures() instead,
  // until its next call starts it again.
  std::vector<ServerStatus> Servers() const;
  // Every server with a client, an ended one included.
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> ConnectingServers() const;
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::vector<Failure> Failures() const;
  bool HasClient(const std::string& name) const;
  // The server that owns an exposed tool name, or "".
  std::string OwnerOf(const std::string& tool_name) const;
  Result<std::string> ReadResource(const Context& ctx, const std::string& server,
                                   const std::string& uri);

  void RecordFailure(const Spec& spec, const Error& err);
  void ClearFailure(const std::string& name);

  // Bookkeeping of lazy starts (lazy.h). A registered cancel function runs at Close (at once
  // when the host is closed already). BeginDeferredSpawn refuses once the host is closed;
  // otherwise Close waits for the matching EndDeferredSpawn.
  void RegisterDeferredCancel(std::function<void()> cancel);
  bool BeginDeferredSpawn();
  void EndDeferredSpawn();
  // Waits at most `limit` for the lazy starts under way (each writes its server's schema cache
  // when it lists the tools); whether none is left. A short-lived process calls it before Close,
  // which would cancel them.
  bool WaitDeferredSpawns(std::chrono::milliseconds limit);

  // Runs `fn` on a thread of the host, joined once it has finished (at the next Spawn or at
  // Close). False, and nothing runs, once Close has begun joining.
  [[nodiscard]] bool Spawn(std::function<void()> fn);

 private:
  struct Attempt {
    bool done = false;
    std::optional<Error> err;
    std::vector<tool::ToolPtr> tools;
  };
  struct Entry {
    std::shared_ptr<Client> client;
    int tool_count = 0;
    std::vector<std::string> tool_names;
  };

  // The connected clients whose connection is gone for good, with the reason.
  std::vector<std::pair<std::shared_ptr<Client>, Error>> BrokenClients() const;
  // Takes the tool names for `client` or names the server that holds one of them.
  Status ClaimNames(const std::string& server, const std::vector<tool::ToolPtr>& tools);
  Result<std::vector<tool::ToolPtr>> AddConnected(const Context& life, const Context& call,
                                                  const Spec& spec);
  void Fetch(const Context& ctx, std::shared_ptr<Client> client, bool prompts,
             event::SinkPtr sink);
  // In the background: the start's duration, and on success the server's tools for the cache.
  void RecordStart(const Spec& spec, std::chrono::nanoseconds took,
                   std::shared_ptr<Client> client, std::vector<tool::ToolPtr> tools);

  mutable std::shared_mutex mu_;
  std::vector<Entry> clients_;
  std::map<std::string, std::string> owners_;  // exposed tool name -> server
  std::vector<Prompt> prompts_;
  std::vector<Resource> resources_;
  std::vector<Failure> failures_;
  std::map<std::string, std::vector<std::string>> placeholders_;  // server -> placeholder names
  bool closed_ = false;
  std::vector<std::function<void()>> deferred_cancels_;
  int deferred_running_ = 0;
  std::condition_variable_any deferred_cv_;

  mutable std::mutex spawning_mu_;
  std::condition_variable spawning_cv_;
  std::map<std::string, std::shared_ptr<Attempt>> spawning_;

  std::mutex tasks_mu_;  // guards the fields below
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> finished_;  // tasks whose function has returned, to be joined
  uint64_t next_task_ = 0;
  bool tasks_closed_ = false;
};

struct Host::Started {
  std::unique_ptr<Host> host;
  std::vector<tool::ToolPtr> tools;
};

}  // namespace vusk::plugin
