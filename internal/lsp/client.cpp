/*
 * Runs one language server as a child process and talks LSP to it over its stdin and stdout.
 * startClient launches the process, starts the connection and completes the handshake before
 * handing out the client. A document has to go through ensureSynced before queries or diagnostics
 * for it mean anything, since the server answers from its own copy. Published diagnostics come in
 * through handleNotify, which stores them under mu_, and waitDiagnostics polls that store. close
 * ends the server and the connection, and also serves as the cleanup for a failed start.
 */
#include "internal/lsp/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/config/child_env.h"
#include "internal/loginpath/loginpath.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/proc/proc.h"

namespace vusk::lsp {

Result<std::string> readWholeFile(const std::string& path) {
  return fileutil::ReadRegularFile(path, {.max_bytes = kMaxSourceBytes});
}

client::client(std::string root, std::string langID, ClientTimings timings)
    : root_(std::move(root)),
      lang_id_(std::move(langID)),
      timings_(timings) {}

// Harmless after an explicit close(), because the once flag lets the shutdown run a single time.
client::~client() { close(); }

Result<std::shared_ptr<client>> client::startClient(
    const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const std::string& langID,
    const std::string& root, ClientTimings timings) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<client> c(new client(root, langID, timings));
  c->cmd_ = std::make_unique<proc::Command>(exe, args);
  // The reference stays valid because cmd_ owns the command on the heap. The cancel callback below
  // keeps using it after this function returns.
  proc::Command& cmd = *c->cmd_;
  // Stored keys never reach a language server; only the entry's own variables are added.
  // With the login shell's PATH first, as the program itself was found (helpers such as `go`).
  cmd.env = loginpath::Enrich(ctx, config::ChildEnvironment(config::StringMap(env.begin(), env.end())));
  cmd.dir = root;
  cmd.stdin_mode = proc::Stdio::kPipe;
  cmd.stdout_mode = proc::Stdio::kPipe;
  // Nothing here reads stderr, so a pipe for it could fill up and block the server.
  cmd.stderr_mode = proc::Stdio::kNull;
  // Its own group under a keeper, so that killing it also ends helpers it started (which could
  // otherwise keep its output pipe open), also those that left its group.
  proc::SetProcessGroupKill(&cmd);
  proc::SetKeepDescendants(&cmd);
  // On failure the client is destroyed with no conn_ and an unstarted command, two states that
  // close() checks for.
  VUSK_TRY(cmd.Start());

  // Dropped in close() before the command goes; until then it may run on any thread.
  c->kill_reg_ = ctx.OnCancel([&cmd] { proc::KillTree(&cmd); });

  // The handlers hold a raw pointer on purpose: a shared_ptr would form a cycle through conn_, and
  // the client would never be destroyed.
  client* self = c.get();
  c->conn_ = std::make_unique<conn>(
      std::make_unique<FdWriter>(cmd.StdinFd()), std::make_unique<FdReader>(cmd.StdoutFd()),
      [self](const std::string& method, const json::Value& params) {
        self->handleNotify(method, params);
      },
      [self](int64_t id, const std::string& method, const json::Value& params) {
        self->handleRequest(id, method, params);
      });
  // Only now: a server request may arrive at once, and its handler replies through conn_.
  c->conn_->Start();

  // Derived from `ctx`, so the handshake ends at its own limit or when the caller cancels,
  // whichever comes first.
  auto [hctx, cancel] = Context::WithTimeout(ctx, timings.handshake);
  Status st = c->initialize(hctx);
  cancel();
  if (!st.ok()) {
    c->close();
    return std::move(st).error();
  }
  return c;
}

Status client::initialize(const Context& ctx) {
  json::Value params = {
      {"processId", static_cast<int64_t>(getpid())},
      {"rootUri", pathToURI(root_)},
      {"capabilities",
       {{"general", {{"positionEncodings", json::Value::array({"utf-8", "utf-16"})}}},
        {"textDocument",
         {{"publishDiagnostics", {{"versionSupport", true}}},
          {"hover", {{"contentFormat", json::Value::array({"plaintext", "markdown"})}}}}}}}};
  json::Value result = VUSK_TRY(conn_->call(ctx, "initialize", std::move(params)));
  std::string enc;
  // An answer of an unexpected shape is not an error; `enc` just stays empty.
  if (result.is_object()) {
    auto caps = result.find("capabilities");
    if (caps != result.end() && caps->is_object()) {
      auto pe = caps->find("positionEncoding");
      if (pe != caps->end() && pe->is_string()) enc = pe->get<std::string>();
    }
  }
  // UTF-16 is the protocol's default when the server names no encoding. Positions sent later must
  // be counted in this unit.
  pos_enc_ = enc.empty() ? "utf-16" : enc;
  // The protocol wants this after the initialize answer and before any other request.
  return conn_->notify("initialized", json::Value::object());
}

void client::close() {
  std::call_once(close_once_, [this] {
    if (conn_) {
      // Built on Background because the lifetime context may already have ended, which would cut
      // the shutdown request off at once.
      auto [sctx, cancel] = Context::WithTimeout(Context::Background(), timings_.shutdown);
      (void)conn_->call(sctx, "shutdown", std::nullopt);
      cancel();
      (void)conn_->notify("exit", std::nullopt);
    }
    kill_reg_ = Context::Registration();
    if (cmd_ && cmd_->Started()) {
      // The kill lets Wait() return even when the server ignored the exit notification.
      proc::KillTree(cmd_.get());
      (void)cmd_->Wait();
    }
    if (conn_) conn_->Close();
  });
}

// Handles one publish. A null field counts as absent, while one of the wrong type drops the whole
// message and leaves the earlier diagnostics in place.
void client::handleNotify(const std::string& method, const json::Value& params) {
  if (method != "textDocument/publishDiagnostics" || !params.is_object()) return;
  std::string uri;
  std::optional<int64_t> version;
  if (auto it = params.find("uri"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return;
    uri = it->get<std::string>();
  }
  if (auto it = params.find("version"); it != params.end() && !it->is_null()) {
    if (!it->is_number_integer()) return;
    version = it->get<int64_t>();
  }
  std::vector<Diagnostic> diags;
  if (auto it = params.find("diagnostics"); it != params.end()) {
    auto decoded = decodeDiagnostics(*it);
    if (!decoded) return;
    diags = std::move(*decoded);
  }
  // List and version change under one lock, so waitDiagnostics cannot pair a new version with an
  // old list.
  std::lock_guard lock(mu_);
  // A publish replaces the stored list, so an empty one clears earlier errors.
  diags_[uri] = std::move(diags);
  if (version) {
    // Without a version, the list is credited to the last one recorded for the document: if docs_
    // says 3, it counts as 3.
    diag_ver_[uri] = *version;
  } else if (auto d = docs_.find(uri); d != docs_.end()) {
    diag_ver_[uri] = d->second.version;
  }
}

// Answers each request, since the server may wait for the reply. A configuration request for two
// items gets [null, null], meaning no settings; other methods get a plain null.
void client::handleRequest(int64_t id, const std::string& method, const json::Value& params) {
  json::Value result;  // null
  if (method == "workspace/configuration") {
    result = json::Value::array();
    if (params.is_object()) {
      auto items = params.find("items");
      if (items != params.end() && items->is_array()) {
        for (size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
      }
    }
  }
  (void)conn_->reply(id, std::move(result));
}

// mu_ is held just for the lookup, not while waiting for the document's lock, so a slow sync of
// one file holds up neither other files nor handleNotify.
std::shared_ptr<std::mutex> client::syncLock(const std::string& uri) {
  std::lock_guard lock(mu_);
  auto& slot = sync_locks_[uri];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Status client::ensureSynced(const std::string& uri, const std::string& path) {
  // Two calls must not both send the version after the stored one: a document's sync runs
  // start to end under its own lock.
  std::shared_ptr<std::mutex> doc_lock = syncLock(uri);
  std::lock_guard doc_guard(*doc_lock);

  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fileutil::OsError("stat", path, errno);
  const int64_t size = st.st_size;
  // Seconds and nanoseconds are joined into one number: 5 s and 20 ns become 5000000020.
  const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::optional<docState> open_state;
  {
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(uri); it != docs_.end()) open_state = it->second;
  }
  if (open_state && open_state->size == size && open_state->mod == mod) return Ok();
  // Read after the stat: if the file changes in between, the older stamp is stored and the next
  // call sends it again. A failed read leaves docs_ as it was.
  std::string text = VUSK_TRY(readWholeFile(path));

  Status sent;
  int64_t version;
  if (open_state) {
    version = open_state->version + 1;
    // A change without a range replaces the whole text, so no diff is needed.
    sent = conn_->notify(
        "textDocument/didChange",
        json::Value{{"textDocument", {{"uri", uri}, {"version", version}}},
                    {"contentChanges", json::Value::array({{{"text", std::move(text)}}})}});
  } else {
    version = 1;
    sent = conn_->notify("textDocument/didOpen",
                         json::Value{{"textDocument",
                                      {{"uri", uri},
                                       {"languageId", lang_id_},
                                       {"version", version},
                                       {"text", std::move(text)}}}});
  }
  {
    std::lock_guard lock(mu_);
    docs_[uri] = docState{version, size, mod};
  }
  return sent;
}

// Sent versions start at 1, so 0 cannot be confused with one.
int64_t client::docVersion(const std::string& uri) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(uri);
  return it == docs_.end() ? 0 : it->second.version;
}

// Polls until the stored version is high enough. With `min_version` 2 and a publish for 1, it
// keeps waiting and returns the version 1 list only at the deadline or on cancel. A `min_version`
// of 0 returns on the first pass.
Result<std::vector<Diagnostic>> client::waitDiagnostics(const Context& ctx,
                                                        const std::string& uri,
                                                        int64_t min_version,
                                                        std::chrono::milliseconds deadline) {
  const auto end = Context::Clock::now() + deadline;
  for (;;) {
    // Checked before the store, so a failed connection gives an error even when diagnostics are
    // stored.
    if (auto failed = conn_->failure()) return *failed;
    int64_t version = 0;
    std::vector<Diagnostic> diags;
    {
      std::lock_guard lock(mu_);
      if (auto it = diag_ver_.find(uri); it != diag_ver_.end()) version = it->second;
      if (auto it = diags_.find(uri); it != diags_.end()) diags = it->second;
    }
    if (version >= min_version || Context::Clock::now() >= end) return diags;
    if (ctx.WaitFor(timings_.diag_poll)) return diags;
  }
}

// Needs conn_, which startClient sets before it returns a client.
bool client::failed() const { return conn_->failure().has_value(); }

// Each attempt has its own time limit. With the default timings, six attempts have five waits of
// 400 ms between them, 2 s in total.
Result<json::Value> client::callRetry(const Context& ctx, std::string_view method,
                                      json::Value params) {
  for (int attempt = 1;; ++attempt) {
    auto [actx, cancel] = Context::WithTimeout(ctx, timings_.request);
    // `params` is not moved, because a later attempt sends it again.
    auto result = conn_->call(actx, method, params);
    cancel();
    // Only ContentModified is retried; another error, a timeout included, goes straight back to
    // the caller.
    if (result.ok() || !HasRPCCode(result.error(), kContentModified) ||
        attempt >= timings_.retry_attempts) {
      return result;
    }
    if (ctx.WaitFor(timings_.retry_wait)) return *ctx.Err();
  }
}

namespace {

// Sends `pos` unchanged, so the caller must already have converted it to the encoding in posEnc().
json::Value PositionParams(const std::string& uri, Position pos) {
  return json::Value{{"textDocument", {{"uri", uri}}},
                     {"position", {{"line", pos.line}, {"character", pos.character}}}};
}

}  // namespace

Result<json::Value> client::query(const Context& ctx, std::string_view method,
                                  const std::string& uri, Position pos) {
  return callRetry(ctx, method, PositionParams(uri, pos));
}

Result<json::Value> client::references(const Context& ctx, const std::string& uri,
                                       Position pos) {
  json::Value params = PositionParams(uri, pos);
  // Makes the server list the declaration along with the uses.
  params["context"] = {{"includeDeclaration", true}};
  return callRetry(ctx, "textDocument/references", std::move(params));
}

}  // namespace vusk::lsp
