// The pieces of the protocol service shared by its three files: the session lifecycle
// (service.cpp), configuration switching (session_config.cpp) and listing and deletion
// (session_list.cpp).
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/acp/prompt.h"
#include "internal/acp/service.h"
#include "internal/acp/session_meta.h"
#include "internal/base/format.h"

namespace vusk::acp::detail {

using ControllerPtr = std::shared_ptr<control::Controller>;

// One live session. `mu` guards every field but `id` and `sink`, which never change.
struct Session {
  Session(std::string id, std::shared_ptr<UpdateSink> sink) : id(std::move(id)), sink(std::move(sink)) {}

  const std::string id;
  const std::shared_ptr<UpdateSink> sink;

  std::mutex mu;
  ControllerPtr ctrl;
  std::string transcript;  // "<session dir>/<id>.jsonl"; "" without a session directory
  std::string cwd;
  std::vector<plugin::Spec> mcp;
  std::string model;
  std::optional<std::string> effort;
  std::optional<SessionConfigState> pending;  // a switch waiting for the prompt to end
  std::string title;
  Timestamp created;  // the zero time: unset
  Timestamp updated;
  std::function<void()> cancel;
  std::shared_ptr<std::promise<void>> done;
  std::shared_future<void> done_wait;
  bool running = false;
  bool deleted = false;
  // Prompts read from the editor, prompts their handlers have taken up, and how many of those
  // read a cancel covers (a cancel read after a prompt ends it, begun or not).
  uint64_t prompts_read = 0;
  uint64_t prompts_taken = 0;
  uint64_t cancelled_through = 0;

  // Counts a prompt whose handler starts now; its number among the prompts taken.
  uint64_t TakePrompt();
  // Whether a cancel read after the prompt numbered `taken` ended it, begun or not.
  bool CancelCovers(uint64_t taken);

  // Starts a prompt: a cancellable child of `ctx`; none when one runs or the session is deleted.
  std::optional<std::pair<Context, std::function<void()>>> Begin(const Context& ctx);
  // Ends the prompt and releases every waiter.
  void Finish();
  void Abort();
  void AbortAndWait();
  // Marks the session deleted (for good), then cancels like Abort and waits up to `limit` for
  // the turn to end (a tool that ignores the cancel cannot hold a deletion for ever).
  void DeleteAndWaitFor(std::chrono::milliseconds limit);
  // The metadata and configuration fields; the caller holds `mu`.
  SessionMeta MetaLocked() const;
  SessionConfigStateParams ConfigParamsLocked() const;
};
using SessionPtr = std::shared_ptr<Session>;

class Service {
 public:
  Service(Conn& conn, Factory& factory, AgentInfo info) : conn_(conn), factory_(factory), info_(std::move(info)) {}

  void Register();
  // Cancels every running prompt and closes every session; waits for delayed deletions.
  void CloseAll();

  // service.cpp
  Result<json::Value> Initialize();
  Result<json::Value> Authenticate(std::string_view params);
  Result<json::Value> New(const Context& ctx, std::string_view params);
  Result<json::Value> Open(const Context& ctx, std::string_view method, std::string_view params, bool replay);
  Result<json::Value> Prompt(const Context& ctx, std::string_view params);
  // On the reading thread: a prompt for the session was read.
  void PromptRead(std::string_view params);
  // On the reading thread: ends the running prompt and every one read before.
  void Cancel(std::string_view params);
  Result<json::Value> Close(std::string_view params);

  // session_config.cpp
  Result<json::Value> SetConfigOption(const Context& ctx, std::string_view params);
  Result<json::Value> SetModel(const Context& ctx, std::string_view params);
  Status ApplyPending(const Context& ctx, const SessionPtr& s);
  Result<SessionConfigState> ConfigState(const Context& ctx, const SessionConfigStateParams& params);

  // session_list.cpp
  Result<json::Value> List(std::string_view params);
  Result<json::Value> Delete(std::string_view params);

  // Session table and shared steps.
  SessionPtr Find(const std::string& id);
  SessionPtr Take(const std::string& id);
  bool IsCurrent(const SessionPtr& s);
  std::string SessionDir();
  Result<ControllerPtr> Build(const Context& ctx, const SessionPtr& s, const std::string& cwd,
                              const std::vector<plugin::Spec>& mcp, const SessionConfigState& state);
  // The state for the session's own directory, model and effort.
  Result<SessionConfigState> ConfigStateFor(const Context& ctx, const SessionPtr& s);
  // Applies `state` now with a new controller, or defers it while a prompt or turn runs.
  Result<SessionConfigState> Rebuild(const Context& ctx, const SessionPtr& s, SessionConfigState state);
  // Waits on its own thread for the torn-down jobs, then removes the files.
  void StartDelayedDeletion(std::string path, control::SessionDestroyHandle handle);

  // Held by an opening (load, resume) and a deletion of one identifier from their first check to
  // their end: a session being deleted is not opened meanwhile, nor an opening one deleted under
  // it, and two openings of one identifier build one session.
  class IdGuard {
   public:
    IdGuard(Service& service, std::string id);
    ~IdGuard();
    IdGuard(const IdGuard&) = delete;
    IdGuard& operator=(const IdGuard&) = delete;

   private:
    Service& service_;
    const std::string id_;
  };

 private:
  Conn& conn_;
  Factory& factory_;
  const AgentInfo info_;
  std::mutex mu_;  // guards sessions_ and deletions_ only
  std::map<std::string, SessionPtr> sessions_;
  std::vector<std::thread> deletions_;
  std::mutex busy_mu_;  // guards busy_ids_
  std::condition_variable busy_cv_;
  std::set<std::string> busy_ids_;  // identifiers an IdGuard holds
};

// The editor's approvals and answers go to `c` (held weakly: a replaced controller gets none).
void BindSink(UpdateSink& sink, const ControllerPtr& c);
// Parsed request params: an object (null and, where allowed, absent count as empty).
Result<json::Value> DecodeParams(std::string_view method, std::string_view params, bool optional);
// Reads a string member; a member of another type fails "<method>: <key> must be a string".
Result<std::string> StringParam(std::string_view method, const json::Value& params, std::string_view key);
// "<dir>/<id>.jsonl".
std::string TranscriptPath(const std::string& dir, const std::string& id);
// The `prompt` blocks; none when absent.
Result<std::vector<ContentBlock>> DecodePromptBlocks(const json::Value& params);
// The client's tool-server list as specs, run in `cwd`.
Result<std::vector<plugin::Spec>> DecodeMCPServers(const json::Value& params, const std::string& cwd);
// The working directory of a session: `cwd` cleaned, or the stored one, or the process's.
Result<std::string> ResolveSessionCwd(std::string_view cwd, const std::string& stored_dir,
                                      const std::string& id);
// The configuration part of a result: `models` and `configOptions` when present.
void AddConfig(json::Value& out, const SessionConfigState& state);
json::Value ConfigOptionUpdate(const std::vector<SessionConfigOption>& options);
// The removal routine every front end shares.
Status DeleteSessionFiles(const std::string& conversation_path);
// Writes the session's metadata when its conversation file exists.
Status SaveMetaIfTranscript(const std::string& transcript, const SessionMeta& meta);

}  // namespace vusk::acp::detail
