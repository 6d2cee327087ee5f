#include "internal/plugin/lazy.h"

#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/plugin/listing.h"
#include "internal/plugin/naming.h"
#include "internal/provider/schema.h"

namespace vusk::plugin {
namespace {

// kReady and kFailed are final as far as a new start goes: only kIdle lets one begin.
enum class SpawnState { kIdle, kInFlight, kReady, kFailed };

constexpr std::string_view kNoSchema = R"({"type":"object"})";

Error HostClosedError() { return Error::New("plugin host is closed"); }

// The start of one lazily started server in one session, shared by its placeholders.
class LazySpawn : public std::enable_shared_from_this<LazySpawn> {
 public:
  LazySpawn(Spec spec, Host& host, std::shared_ptr<tool::Registry> reg, Context ctx,
            std::string connect_name)
      : spec(std::move(spec)),
        host(host),
        reg(std::move(reg)),
        ctx(std::move(ctx)),
        connect_name(std::move(connect_name)) {}

  void Kick() {
    std::lock_guard lock(mu);
    if (state == SpawnState::kIdle) StartInBackgroundLocked();
  }

  // With `mu` held: starts the background start, or fails for good when the host is closed.
  bool StartInBackgroundLocked() {
    // A successful BeginDeferredSpawn must be matched by one EndDeferredSpawn: the thread makes
    // that call after RunStart, or the branch below does when no thread could be started.
    if (!host.BeginDeferredSpawn()) {
      state = SpawnState::kFailed;
      spawn_err = HostClosedError();
      return false;
    }
    // Set while `mu` is still held, so a second caller cannot find kIdle and start the server
    // twice. The lambda's shared pointer keeps this object alive until the thread is done, even if
    // the placeholders are gone by then.
    state = SpawnState::kInFlight;
    // A thread of the host, which Close joins: nothing of this start outlives the host.
    const bool running = host.Spawn([self = shared_from_this()] {
      self->RunStart();
      self->host.EndDeferredSpawn();
    });
    if (!running) {
      host.EndDeferredSpawn();
      state = SpawnState::kFailed;
      spawn_err = HostClosedError();
      return false;
    }
    return true;
  }

  // The background start: no time limit of its own, the session context bounds it.
  void RunStart() {
    // Runs without `mu`; a placeholder called meanwhile sees kInFlight and returns at once instead
    // of blocking.
    auto added = host.Add(ctx, spec);
    std::vector<tool::ToolPtr> tools;
    {
      std::lock_guard lock(mu);
      if (!added.ok()) {
        // A server of this name is already connected in the host, so its tools are used instead.
        // If they cannot be listed, the start fails but is not recorded as a server failure.
        if (!IsServerAlreadyConnected(added.error())) {
          Fail(added.error(), true);
          return;
        }
        auto listed = host.ToolsFor(ctx, spec.Name);
        if (!listed.ok()) {
          Fail(added.error(), false);
          return;
        }
        tools = std::move(*listed);
      } else {
        tools = std::move(*added);
      }
      // The tools are copied, not moved, because the cache write below still needs them. That
      // write comes after the lock is released, so file work does not hold up calls.
      BecomeReadyLocked(tools);
    }
    // A failed write only means the next session shows the connect tool again.
    (void)SaveCachedSchema(spec.Name, {.SpecHash = SpecFingerprint(spec), .Tools = CachedToolsOf(tools)});
  }

  // Needs `mu` held. Every path into kFailed also sets spawn_err, which Execute relies on when it
  // dereferences it.
  void Fail(const Error& err, bool record) {
    state = SpawnState::kFailed;
    spawn_err = err;
    if (record) host.RecordFailure(spec, err);
  }

  void BecomeReadyLocked(const std::vector<tool::ToolPtr>& tools) {
    // The map is ordered, so the swap adds the tools sorted by name.
    for (const auto& t : tools) real[t->Name()] = t;
    state = SpawnState::kReady;
    TrySwapLocked();
  }

  // Puts the real tools into the session registry once; placeholders of tools the server no
  // longer offers stay.
  void TrySwapLocked() {
    if (swapped || state != SpawnState::kReady) return;
    // Set before the registry is looked up: if the session has gone, the swap is given up for good
    // and not tried again.
    swapped = true;
    auto registry = reg.lock();
    if (!registry) return;  // the session is gone
    if (!connect_name.empty()) registry->RemoveNames({connect_name});
    for (const auto& [_, t] : real) registry->Add(t);
  }

  tool::ToolPtr RealLocked(const std::string& name) const {
    auto it = real.find(name);
    return it == real.end() ? nullptr : it->second;
  }

  Error FailedToStart(const Error& cause) const {
    return Error::Wrap("MCP server " + Quote(spec.Name) + " failed to start", cause);
  }
  Error NotExposed(const std::string& name) const {
    return Error::New("MCP server " + Quote(spec.Name) + " did not expose tool " + Quote(name) +
                      " (the cached schema may be stale)");
  }

  // The fields down to connect_name do not change after construction and can be read without the
  // lock.
  const Spec spec;
  Host& host;
  // Weak: the registry holds the placeholders, which hold this.
  const std::weak_ptr<tool::Registry> reg;
  const Context ctx;
  const std::string connect_name;  // the server's connect placeholder without a cache, else ""

  std::mutex mu;  // guards the fields below
  SpawnState state = SpawnState::kIdle;
  std::map<std::string, tool::ToolPtr> real;
  std::optional<Error> spawn_err;
  bool swapped = false;
};

// Holds only fixed data of its own; whatever changes lives in the shared LazySpawn, which is why
// Execute can be const.
class LazyTool : public tool::Tool {
 public:
  LazyTool(std::shared_ptr<LazySpawn> shared, std::string name, std::string desc,
           std::string schema, bool read_only, bool has_cache)
      : shared_(std::move(shared)),
        name_(std::move(name)),
        desc_(std::move(desc)),
        schema_(std::move(schema)),
        read_only_(read_only),
        has_cache_(has_cache) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override {
    return schema_.empty() ? std::string(kNoSchema) : provider::CanonicalizeSchema(schema_);
  }

  tool::CallResult Execute(const tool::CallContext& call, std::string_view args) const override {
    LazySpawn& s = *shared_;
    const std::string& server = s.spec.Name;
    // The helpers take this lock by reference and release it before slow work, so the state must
    // not be relied on after they return.
    std::unique_lock lock(s.mu);
    if (s.state == SpawnState::kReady && !s.swapped) s.TrySwapLocked();
    switch (s.state) {
      case SpawnState::kIdle:
        // A cached placeholder bears a real tool's name, so this same call can go on to run that
        // tool. The connect tool has no real counterpart; it starts the server in the background
        // and asks for another turn.
        if (has_cache_) return StartOnDemand(call, args, lock);
        if (s.StartInBackgroundLocked()) {
          return Error::New("MCP server " + Quote(server) +
                            " is initializing on first use — call again on the next turn for its "
                            "real tools");
        }
        return s.FailedToStart(*s.spawn_err);
      case SpawnState::kInFlight:
        return Error::New("MCP server " + Quote(server) +
                          " is still initializing — call this tool again on the next turn");
      case SpawnState::kReady:
        return RunReal(call, args, lock);
      case SpawnState::kFailed:
        return s.FailedToStart(*s.spawn_err);
    }
    return Error::New("deferred plugin " + Quote(server) + " in unexpected state");
  }

 private:
  // The real tool of this name, run without the lock.
  tool::CallResult RunReal(const tool::CallContext& call, std::string_view args,
                           std::unique_lock<std::mutex>& lock) const {
    // The shared pointer is taken under the lock and keeps the tool alive once the lock is
    // released.
    tool::ToolPtr real = shared_->RealLocked(name_);
    if (!real) return shared_->NotExposed(name_);
    lock.unlock();
    return real->Execute(call, args);
  }

  // A cached placeholder called before any start: start the server now, waiting a short while.
  tool::CallResult StartOnDemand(const tool::CallContext& call, std::string_view args,
                                 std::unique_lock<std::mutex>& lock) const {
    LazySpawn& s = *shared_;
    // Claims the start before unlocking, so parallel calls report "still initializing" and do not
    // start a second server.
    s.state = SpawnState::kInFlight;
    lock.unlock();
    auto [start_ctx, cancel] = Context::WithTimeout(s.ctx, kOnDemandStartBudget);
    // start_ctx is cancelled right after this returns, so the longer-lived s.ctx is passed beside
    // it.
    auto added = s.host.AddWithLifecycle(s.ctx, start_ctx, s.spec);
    // Read before cancel(), so that the error seen is not one caused by our own cancelling. A
    // session that has ended, or a host that cancelled s.ctx, does not count as running out of
    // time and becomes a lasting failure.
    const bool ran_out = start_ctx.Err() && start_ctx.Err()->Has(kDeadlineCode) && !s.ctx.Done();
    cancel();
    lock.lock();
    if (!added.ok() && ran_out) {
      // Back to idle, with nothing recorded in the host: a later call may try again with a fresh
      // budget.
      s.state = SpawnState::kIdle;
      return Error::New("MCP server " + Quote(s.spec.Name) +
                        " startup timed out — retry this tool on a later turn");
    }
    if (!added.ok() && IsServerAlreadyConnected(added.error())) {
      auto listed = s.host.ToolsFor(call.ctx, s.spec.Name);
      if (listed.ok()) {
        s.BecomeReadyLocked(*listed);
        if (s.RealLocked(name_)) return RunReal(call, args, lock);
      }
      s.Fail(added.error(), false);
      return s.FailedToStart(added.error());
    }
    if (!added.ok()) {
      s.Fail(added.error(), true);
      return s.FailedToStart(added.error());
    }
    // No cache is written here, unlike in RunStart: this path is reached only by placeholders that
    // came from one.
    s.BecomeReadyLocked(*added);
    return RunReal(call, args, lock);
  }

  std::shared_ptr<LazySpawn> shared_;
  std::string name_, desc_, schema_;
  bool read_only_, has_cache_;
};

}  // namespace

std::vector<tool::ToolPtr> LazyToolset(const Spec& spec, const std::optional<CachedSchema>& cache,
                                       Host& host, std::shared_ptr<tool::Registry> registry,
                                       const Context& session, bool kick) {
  auto [ctx, cancel] = Context::WithCancel(session);
  // Gives the host the means to end a start of this session; the context also ends with the
  // session itself.
  host.RegisterDeferredCancel(cancel);
  const std::string connect_name = ToolPrefix(spec.Name) + "connect";
  auto shared = std::make_shared<LazySpawn>(spec, host, std::move(registry), ctx,
                                            cache ? std::string() : connect_name);
  std::vector<tool::ToolPtr> tools;
  if (cache) {
    // A cache file is bounded as the listing it stands for (one written before the bounds).
    DescriptionBudget budget(spec.Name);
    for (const CachedTool& t : cache->Tools) {
      // Goes on rather than stopping, so the budget counts each tool beyond the limit.
      if (!budget.Admit()) continue;
      std::string schema = budget.Schema(t.Name, t.Schema);
      // An empty result for a non-empty schema means the budget refused it, and the tool is
      // dropped. A tool cached without a schema stays and is shown as taking any object.
      if (schema.empty() && !t.Schema.empty()) continue;
      std::string_view n = t.Name;
      // With a StripRawPrefix of "abc_", the raw name "abc_find" is offered under "find"; a name
      // without the prefix is kept whole.
      if (!spec.StripRawPrefix.empty() && n.rfind(spec.StripRawPrefix, 0) == 0) {
        n.remove_prefix(spec.StripRawPrefix.size());
      }
      // Looked up by the raw name, before stripping, since ReadOnlyToolNames holds names as the
      // server gives them.
      const bool read_only = t.ReadOnly || spec.ReadOnlyToolNames.count(t.Name) > 0;
      tools.push_back(std::make_shared<LazyTool>(shared, ToolName(spec.Name, n),
                                                 budget.Take(t.Name, t.Description),
                                                 std::move(schema), read_only, true));
    }
  } else {
    tools.push_back(std::make_shared<LazyTool>(
        shared, connect_name,
        "Connect MCP server " + Quote(spec.Name) +
            ". Call this once to drive the handshake; the server's real tools become available "
            "on the next turn.",
        "", false, false));
  }
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  host.RecordPlaceholders(spec.Name, names);
  if (kick) shared->Kick();
  return tools;
}

}  // namespace vusk::plugin
