/*
 * Connects tool servers, tracks what each one owns and shuts them down again. Start launches a
 * batch on worker threads and merges the results in one pass; AddWithLifecycle and AddConnected
 * bring in a single server later, through the same ClaimNames check. Starting, listing and closing
 * a client happen with mu_ released, so a slow server does not block the other methods. Three
 * mutexes split the state: mu_ for clients and names, spawning_mu_ for starts under way, tasks_mu_
 * for background threads. Close marks the host closed first, then drains lazy starts, background
 * tasks and clients in that order.
 */
#include "internal/plugin/host.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/legalrouting/legalrouting.h"
#include "internal/plugin/cache.h"
#include "internal/plugin/naming.h"
#include "internal/plugin/startup_stats.h"
#include "internal/provider/schema.h"

namespace vusk::plugin {
namespace {

// One budget for connecting and listing together in Fetch: a connection that takes 4 s leaves 1 s
// for the list.
constexpr auto kAuxiliaryBudget = std::chrono::seconds(5);

// The code travels with the error so that IsServerAlreadyConnected can recognise it without
// comparing message text.
Error AlreadyConnected(const std::string& name) {
  return Error::Wrap("plugin server already connected",
                     Error::New(Quote(name)), std::string(kAlreadyConnectedCode));
}

Error HostClosed() { return Error::New("plugin host is closed"); }

// Each tool holds a share of the client, so the Client object lives on after Remove has dropped
// its entry, until the last tool is released.
std::vector<tool::ToolPtr> MakeTools(const std::shared_ptr<Client>& client,
                                     std::vector<ListedTool> listed) {
  std::vector<tool::ToolPtr> out;
  for (auto& t : listed) out.push_back(std::make_shared<RemoteTool>(client, std::move(t)));
  return out;
}

}  // namespace

std::vector<CachedTool> CachedToolsOf(const std::vector<tool::ToolPtr>& tools) {
  std::vector<CachedTool> out;
  for (const auto& t : tools) {
    auto remote = std::dynamic_pointer_cast<const RemoteTool>(t);
    if (!remote) continue;
    const ListedTool& l = remote->listed();
    // Stores the server's own raw_name, the one Execute sends, not the exposed name.
    out.push_back({l.raw_name, l.description, l.schema, l.read_only});
  }
  return out;
}

bool IsServerAlreadyConnected(const Error& err) { return err.Has(kAlreadyConnectedCode); }

Error ClassifyLegalRoutingError(const Spec& spec, Error err) {
  // Both tests must hold: a quota error from some other server, or a legal source failing for
  // another reason, goes back unchanged.
  if (!legalrouting::DetectSource(spec.Name, spec.URL) ||
      !legalrouting::IsAuthQuotaErrorText(err.Text())) {
    return err;
  }
  return Error::Wrap(
      "legal source authentication/quota failure (deterministic): do not retry this source; "
      "switch to the next configured legal source",
      std::move(err));
}

tool::CallResult RemoteTool::Execute(const tool::CallContext& ctx, std::string_view args) const {
  std::string text;
  auto out = client_->CallTool(ctx.ctx, t_.raw_name, args, &text);
  if (!out.ok()) {
    return tool::CallResult(text, ClassifyLegalRoutingError(client_->spec(), out.error()));
  }
  return tool::CallResult(std::move(*out));
}

std::string RemoteTool::Schema() const {
  // A server may list a tool without a schema; the agent then gets one that accepts any JSON
  // object.
  if (t_.schema.empty()) return R"({"type":"object"})";
  return provider::CanonicalizeSchema(t_.schema);
}

// Starts each spec on its own thread, joins them all, then merges on the calling thread. ctx is
// the lifetime given to the clients, while the time-out applies only to the start and the first
// listing.
Result<Host::Started> Host::Start(const Context& ctx, const std::vector<Spec>& specs,
                                  const StartPolicy& policy) {
  auto host = std::unique_ptr<Host>(new Host());
  const size_t n = specs.size();
  if (n == 0) return Started{std::move(host), {}};
  // Zero, negative or too large values mean one slot per server: with 3 specs, a Concurrency of 8
  // or 0 gives 3 slots, and 2 gives 2.
  size_t c = (policy.Concurrency >= 1 && static_cast<size_t>(policy.Concurrency) <= n)
                 ? static_cast<size_t>(policy.Concurrency)
                 : n;
  struct Outcome {
    std::shared_ptr<Client> client;
    std::vector<tool::ToolPtr> tools;
    std::optional<Error> err;
  };
  std::vector<Outcome> results(n);
  std::mutex slot_mu;
  std::condition_variable slot_cv;
  size_t free_slots = c;
  std::vector<std::thread> workers;
  for (size_t i = 0; i < n; ++i) {
    // Each worker writes only results[i], so the vector needs no lock; joining the threads makes
    // the writes visible to the merge.
    workers.emplace_back([&, i] {
      {
        std::unique_lock lock(slot_mu);
        slot_cv.wait(lock, [&] { return free_slots > 0; });
        --free_slots;
      }
      const Spec& spec = specs[i];
      Context call = ctx;
      std::function<void()> cancel = [] {};
      // The clock starts after the slot is taken, so waiting behind other servers does not use up
      // the time-out.
      if (policy.PerPluginTimeout.count() > 0) {
        std::tie(call, cancel) = Context::WithTimeout(ctx, policy.PerPluginTimeout);
      }
      const auto started = std::chrono::steady_clock::now();
      // A start cut off by its own time-out counts as taking the whole time-out.
      auto took = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const bool timed_out = policy.PerPluginTimeout.count() > 0 && call.Err() &&
                               call.Err()->Has(kDeadlineCode) && elapsed < policy.PerPluginTimeout;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            timed_out ? std::chrono::steady_clock::duration(policy.PerPluginTimeout) : elapsed);
      };
      auto client = Client::Start(ctx, call, spec);
      if (!client.ok()) {
        results[i].err = Error::Wrap("start plugin " + Quote(spec.Name), client.error());
        // The null client tells RecordStart to store the duration alone, leaving the schema cache
        // as it is.
        host->RecordStart(spec, took(), nullptr, {});
      } else {
        auto listed = (*client)->ListTools(call);
        if (!listed.ok()) {
          host->RecordStart(spec, took(), nullptr, {});
          (*client)->Close();
          results[i].err = Error::Wrap("list tools from " + Quote(spec.Name), listed.error());
        } else {
          results[i].client = *client;
          results[i].tools = MakeTools(*client, std::move(*listed));
          host->RecordStart(spec, took(), *client, results[i].tools);
        }
      }
      cancel();
      std::lock_guard lock(slot_mu);
      ++free_slots;
      slot_cv.notify_one();
    });
  }
  for (auto& w : workers) w.join();

  std::optional<Error> first;
  std::vector<tool::ToolPtr> tools;
  // Merging follows the order of specs, not of completion, so in a clash over tool names the
  // earlier spec that started keeps them, whichever finished first.
  for (size_t i = 0; i < n; ++i) {
    auto& r = results[i];
    if (!r.err) {
      // No lock is needed yet: the host has not been handed out, and the RecordStart tasks do not
      // touch clients_ or owners_.
      Status claimed = host->ClaimNames(specs[i].Name, r.tools);
      if (claimed.ok()) {
        host->clients_.push_back({r.client, static_cast<int>(r.tools.size()), {}});
        for (const auto& t : r.tools) host->clients_.back().tool_names.push_back(t->Name());
        tools.insert(tools.end(), r.tools.begin(), r.tools.end());
        continue;
      }
      r.err = claimed.error();
      // The refused client never enters clients_, so Close would not reach it.
      r.client->Close();
    }
    if (policy.AbortOnError) {
      if (!first) first = r.err;
    } else {
      host->RecordFailure(specs[i], *r.err);
    }
  }
  if (first) {
    // Closes the servers that did connect and waits for the pending RecordStart writes before the
    // first error, in spec order, is returned.
    host->Close();
    return *first;
  }
  return Started{std::move(host), std::move(tools)};
}

Host::~Host() { Close(); }

// The caller holds mu_ exclusively, or still has the host to itself as in Start. Both loops of
// checks run before the first write, so a refusal leaves owners_ untouched. A name already held by
// the same server is no conflict.
Status Host::ClaimNames(const std::string& server, const std::vector<tool::ToolPtr>& tools) {
  // Tool prefixes stay one server's each: whatever removes or suspends a server's tools by its
  // prefix can then never reach another server's.
  const std::string part = NormalizeServerName(server);
  for (const auto& e : clients_) {
    if (e.client->name() != server && NormalizeServerName(e.client->name()) == part) {
      return Error::New("server " + Quote(server) + " would share the tool prefix " +
                        Quote(ToolPrefix(server)) + " with server " + Quote(e.client->name()) +
                        "; rename one of them");
    }
  }
  for (const auto& t : tools) {
    auto it = owners_.find(t->Name());
    if (it != owners_.end() && it->second != server) {
      return Error::New("tool name " + Quote(t->Name()) + " of server " + Quote(server) +
                        " is already taken by server " + Quote(it->second));
    }
  }
  for (const auto& t : tools) owners_[t->Name()] = server;
  return Ok();
}

bool Host::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return false;
  // Finished tasks are joined here, so threads end with their work instead of piling up.
  for (uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    // The id was put in finished_ as the thread's last act under tasks_mu_, so this join waits
    // only for the thread to wind up.
    it->second.join();
    tasks_.erase(it);
  }
  finished_.clear();
  const uint64_t id = ++next_task_;
  // Still under the lock, so a task that returns at once cannot report its id before its thread is
  // in tasks_.
  tasks_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard done(tasks_mu_);
    finished_.push_back(id);
  }));
  return true;
}

void Host::RecordStart(const Spec& spec, std::chrono::nanoseconds took,
                       std::shared_ptr<Client> client, std::vector<tool::ToolPtr> tools) {
  (void)Spawn([spec, took, client = std::move(client), tools = std::move(tools)] {
    (void)RecordStartup(spec.Name, took);
    if (!client) return;
    CachedSchema cache{.SpecHash = SpecFingerprint(spec),
                       .Capabilities = {{"prompts", client->has_prompts()},
                                        {"resources", client->has_resources()}},
                       .Tools = CachedToolsOf(tools)};
    (void)SaveCachedSchema(spec.Name, std::move(cache));
  });
}

void Host::StartPhaseB(const Context& ctx, event::SinkPtr sink) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& e : clients_) clients.push_back(e.client);
  }
  // mu_ is released by now. Each lambda copies the context, the client pointer and the sink, so
  // the tasks do not depend on this call's locals; a server with both kinds gets two tasks and two
  // connections.
  for (const auto& c : clients) {
    if (c->has_prompts()) (void)Spawn([=, this] { Fetch(ctx, c, true, sink); });
    if (c->has_resources()) (void)Spawn([=, this] { Fetch(ctx, c, false, sink); });
  }
}

void Host::Fetch(const Context& ctx, std::shared_ptr<Client> client, bool prompts,
                 event::SinkPtr sink) {
  const char* what = prompts ? "prompt" : "resource";
  auto [aux_ctx, cancel] = Context::WithTimeout(ctx, kAuxiliaryBudget);
  auto aux = Client::Start(aux_ctx, aux_ctx, client->spec());
  if (!aux.ok()) {
    log::Warn("plugin", std::string("plugin: start auxiliary ") + what + " client failed",
              {{"server", client->name()}, {"err", aux.error().Text()}});
    cancel();
    return;
  }
  size_t count = 0;
  std::optional<Error> err;
  if (prompts) {
    auto list = (*aux)->ListPrompts(aux_ctx);
    if (list.ok()) {
      // The auxiliary client is closed below; prompts are tied to the main client so they stay
      // usable afterwards.
      for (auto& p : *list) p.client = client;
      count = list->size();
      std::unique_lock lock(mu_);
      prompts_.insert(prompts_.end(), list->begin(), list->end());
    } else {
      err = list.error();
    }
  } else {
    auto list = (*aux)->ListResources(aux_ctx);
    if (list.ok()) {
      count = list->size();
      std::unique_lock lock(mu_);
      resources_.insert(resources_.end(), list->begin(), list->end());
    } else {
      err = list.error();
    }
  }
  (*aux)->Close();
  cancel();
  if (err) {
    log::Warn("plugin", prompts ? "plugin: listPrompts failed" : "plugin: listResources failed",
              {{"server", client->name()}, {"err", err->Text()}});
    return;
  }
  if (sink) {
    sink->Emit({.Kind = event::Kind::MCPSurfaceReady,
                .Text = client->name() + ": " + (prompts ? "prompts" : "resources") + " ready (" +
                        std::to_string(count) + " items)"});
  }
}

Result<std::vector<tool::ToolPtr>> Host::Add(const Context& ctx, const Spec& spec) {
  return AddWithLifecycle(ctx, ctx, spec);
}

// The first caller for a name becomes owner of an Attempt and does the work; others wait on that
// Attempt and return its result, error included. A waiter's own contexts end only its waiting, not
// the start.
Result<std::vector<tool::ToolPtr>> Host::AddWithLifecycle(const Context& life,
                                                          const Context& call,
                                                          const Spec& spec) {
  if (HasClient(spec.Name)) return AlreadyConnected(spec.Name);
  std::shared_ptr<Attempt> attempt;
  bool owner = false;
  {
    std::unique_lock lock(spawning_mu_);
    auto it = spawning_.find(spec.Name);
    if (it == spawning_.end()) {
      attempt = std::make_shared<Attempt>();
      spawning_[spec.Name] = attempt;
      owner = true;
    } else {
      attempt = it->second;
    }
  }
  if (!owner) {
    // A condition variable does not notice a cancelled context, so each callback wakes the
    // waiters. It takes spawning_mu_ first: without that, a cancel between the test of the
    // predicate and the sleep would be missed.
    auto reg1 = life.OnCancel([this] { std::lock_guard l(spawning_mu_); spawning_cv_.notify_all(); });
    auto reg2 = call.OnCancel([this] { std::lock_guard l(spawning_mu_); spawning_cv_.notify_all(); });
    std::unique_lock lock(spawning_mu_);
    spawning_cv_.wait(lock, [&] { return attempt->done || life.Done() || call.Done(); });
    // A finished attempt wins over a cancel that arrived at the same time; if both contexts are
    // done, the error of life is returned.
    if (!attempt->done) return life.Done() ? *life.Err() : *call.Err();
    if (attempt->err) return *attempt->err;
    return attempt->tools;
  }
  // Checked again as owner: another attempt may have connected the name between the first check
  // and this one's registration.
  Result<std::vector<tool::ToolPtr>> out = HasClient(spec.Name)
                                               ? Result<std::vector<tool::ToolPtr>>(AlreadyConnected(spec.Name))
                                               : AddConnected(life, call, spec);
  std::lock_guard lock(spawning_mu_);
  if (out.ok()) attempt->tools = *out; else attempt->err = out.error();
  attempt->done = true;
  // Waiters keep their shared_ptr to the Attempt, so the entry can go at once and a later call
  // starts afresh.
  spawning_.erase(spec.Name);
  spawning_cv_.notify_all();
  return out;
}

Result<std::vector<tool::ToolPtr>> Host::AddConnected(const Context& life, const Context& call,
                                                      const Spec& spec) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return HostClosed();
  }
  auto client = VUSK_TRY(Client::Start(life, call, spec));
  auto listed = client->ListTools(call);
  if (!listed.ok()) {
    client->Close();
    return Error::Wrap("list tools", listed.error());
  }
  auto tools = MakeTools(client, std::move(*listed));
  {
    std::unique_lock lock(mu_);
    // Close sets closed_ under mu_, so either it finds the new entry in clients_ or this test
    // refuses the client. ClaimNames comes last because it records names when it succeeds.
    Status refused = closed_ ? Status(HostClosed())
                     : std::any_of(clients_.begin(), clients_.end(),
                                   [&](const Entry& e) { return e.client->name() == spec.Name; })
                         ? Status(AlreadyConnected(spec.Name))
                         : ClaimNames(spec.Name, tools);
    if (!refused.ok()) {
      lock.unlock();
      client->Close();
      return refused.error();
    }
    Entry e{client, static_cast<int>(tools.size()), {}};
    for (const auto& t : tools) e.tool_names.push_back(t->Name());
    clients_.push_back(std::move(e));
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == spec.Name; });
  }
  // The fetch outlasts this call, so it runs under life; call may be cancelled as soon as the
  // tools are returned.
  if (client->has_prompts()) (void)Spawn([=, this] { Fetch(life, client, true, nullptr); });
  if (client->has_resources()) (void)Spawn([=, this] { Fetch(life, client, false, nullptr); });
  return tools;
}

Host::Removed Host::Remove(const std::string& name) {
  Removed out;
  out.prefix = ToolPrefix(name);
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (auto p = placeholders_.find(name); p != placeholders_.end()) {
      out.tool_names = std::move(p->second);
      placeholders_.erase(p);
    }
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Entry& e) { return e.client->name() == name; });
    // Without a client the placeholder names are still returned, with found false; a recorded
    // failure stays, as only the code below erases it.
    if (it == clients_.end()) return out;
    client = it->client;
    out.tool_names.insert(out.tool_names.end(), it->tool_names.begin(), it->tool_names.end());
    for (const auto& t : it->tool_names) owners_.erase(t);
    clients_.erase(it);
    std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == name; });
    std::erase_if(resources_, [&](const Resource& r) { return r.Server == name; });
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
  }
  client->Close();
  out.found = true;
  return out;
}

void Host::RecordPlaceholders(const std::string& server, const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  std::vector<std::string>& held = placeholders_[server];
  for (const std::string& n : names) {
    if (std::find(held.begin(), held.end(), n) == held.end()) held.push_back(n);
  }
}

std::vector<std::string> Host::RecordedNames(const std::string& server) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (auto p = placeholders_.find(server); p != placeholders_.end()) out = p->second;
  for (const Entry& e : clients_) {
    if (e.client->name() == server) out.insert(out.end(), e.tool_names.begin(), e.tool_names.end());
  }
  return out;
}

Result<std::vector<tool::ToolPtr>> Host::ToolsFor(const Context& ctx, const std::string& name) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    if (closed_) return HostClosed();
    for (const auto& e : clients_) {
      if (e.client->name() == name) client = e.client;
    }
  }
  if (!client) return Error::New("client " + Quote(name) + " not found on shared host");
  // Asks the server afresh instead of reusing the listing from the start; the request runs with
  // mu_ released.
  return MakeTools(client, VUSK_TRY(client->ListTools(ctx)));
}

std::vector<std::pair<std::shared_ptr<Client>, Error>> Host::BrokenClients() const {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& e : clients_) all.push_back(e.client);
  }
  // Asked outside the lock: a server that just exited is given a moment to say why.
  std::vector<std::pair<std::shared_ptr<Client>, Error>> out;
  for (auto& c : all) {
    if (std::optional<Error> err = c->Broken()) out.emplace_back(std::move(c), std::move(*err));
  }
  return out;
}

std::vector<ServerStatus> Host::Servers() const {
  // Called before mu_ is taken, because BrokenClients locks mu_ itself and a thread must not lock
  // a shared_mutex twice.
  const auto broken = BrokenClients();
  auto is_broken = [&](const Client* c) {
    // Compares pointers, not names, so a new client connected under the same name since the
    // snapshot does not count as broken.
    return std::any_of(broken.begin(), broken.end(), [&](const auto& b) { return b.first.get() == c; });
  };
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& e : clients_) {
    // A server whose process ended is listed among the failures until it is started again.
    if (is_broken(e.client.get())) continue;
    ServerStatus s{e.client->name(), e.client->transport_label(), e.tool_count, 0, 0,
                   e.client->Tools()};
    s.Prompts = static_cast<int>(std::count_if(prompts_.begin(), prompts_.end(),
                                               [&](const Prompt& p) { return p.Server == s.Name; }));
    s.Resources = static_cast<int>(std::count_if(
        resources_.begin(), resources_.end(), [&](const Resource& r) { return r.Server == s.Name; }));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : clients_) out.push_back(e.client->name());
  return out;
}

std::vector<std::string> Host::ConnectingServers() const {
  std::lock_guard lock(spawning_mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : spawning_) out.push_back(name);
  return out;
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::vector<Failure> Host::Failures() const {
  const auto broken = BrokenClients();
  std::shared_lock lock(mu_);
  std::vector<Failure> out = failures_;
  // Ended servers are added to the copy only, so they drop out of the list once their client no
  // longer reports itself broken, with no ClearFailure.
  for (const auto& [client, err] : broken) {
    out.push_back({client->name(), client->transport_label(), SummarizeFailureError(err)});
  }
  return out;
}

bool Host::HasClient(const std::string& name) const {
  std::shared_lock lock(mu_);
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](const Entry& e) { return e.client->name() == name; });
}

std::string Host::OwnerOf(const std::string& tool_name) const {
  std::shared_lock lock(mu_);
  auto it = owners_.find(tool_name);
  return it == owners_.end() ? "" : it->second;
}

Result<std::string> Host::ReadResource(const Context& ctx, const std::string& server,
                                       const std::string& uri) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    for (const auto& e : clients_) {
      if (e.client->name() == server) client = e.client;
    }
  }
  if (!client) return Error::New("no MCP server named " + Quote(server));
  return client->ReadResource(ctx, uri);
}

void Host::RecordFailure(const Spec& spec, const Error& err) {
  Failure f{spec.Name, TransportLabel(spec), SummarizeFailureError(err)};
  std::unique_lock lock(mu_);
  // One failure per server name: a newer one replaces the older in place, keeping the list's
  // order.
  for (auto& existing : failures_) {
    if (existing.Name == f.Name) {
      existing = std::move(f);
      return;
    }
  }
  failures_.push_back(std::move(f));
}

void Host::ClearFailure(const std::string& name) {
  std::unique_lock lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
}

void Host::RegisterDeferredCancel(std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  if (closed_) {
    // The callback may re-enter the host, for instance through EndDeferredSpawn, which locks mu_.
    lock.unlock();
    cancel();
    return;
  }
  deferred_cancels_.push_back(std::move(cancel));
}

bool Host::BeginDeferredSpawn() {
  std::unique_lock lock(mu_);
  // Test and count share one lock, so Close, which sets closed_ before it waits, sees every start
  // that was let through.
  if (closed_) return false;
  ++deferred_running_;
  return true;
}

void Host::EndDeferredSpawn() {
  std::unique_lock lock(mu_);
  if (--deferred_running_ == 0) deferred_cv_.notify_all();
}

bool Host::WaitDeferredSpawns(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return deferred_cv_.wait_for(lock, limit, [this] { return deferred_running_ == 0; });
}

// Must not run on a Spawn thread or inside a deferred start, as it would wait for itself.
void Host::Close() {
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancels.swap(deferred_cancels_);
  }
  // Run without mu_, for the callbacks may end deferred starts, and EndDeferredSpawn needs the
  // lock.
  for (auto& c : cancels) c();
  {
    std::unique_lock lock(mu_);
    deferred_cv_.wait(lock, [this] { return deferred_running_ == 0; });
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    for (const auto& e : clients_) clients.push_back(e.client);
  }
  std::map<uint64_t, std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    // Joining happens on the swapped-out map with tasks_mu_ free, since each finishing task locks
    // it to report its id. Tasks are not cancelled here; a Fetch runs on under its own context of
    // at most 5 s.
    tasks.swap(tasks_);
    finished_.clear();
  }
  for (auto& [_, t] : tasks) t.join();
  for (const auto& c : clients) c->Close();
}

}  // namespace vusk::plugin
