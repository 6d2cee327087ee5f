// The client side of one running language server: the child process, its connection, the
// handshake, the server's copy of each queried document, the diagnostics it publishes, retries
// while it indexes, and shutdown.
//
// Invariant: the versions sent for one document strictly increase, also under parallel calls
// (each document's sync runs under its own lock); the client's mutex guards only the maps and is
// never held while writing to the server or reading files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/lsp/conn.h"
#include "internal/lsp/protocol.h"
#include "internal/proc/command.h"

namespace vusk::lsp {

// What was last sent for one document.
struct docState {
  int64_t version = 0;
  int64_t size = 0;
  int64_t mod = 0;  // modification time, nanoseconds since 1970
};

// Waits of the client; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds shutdown{2000};
  std::chrono::milliseconds diag_poll{40};
  // How long the diagnostics tool waits for the current version's diagnostics.
  std::chrono::milliseconds diag_wait{2000};
  std::chrono::milliseconds retry_wait{400};
  int retry_attempts = 6;
  // Limit of one request attempt, so a server that stops answering cannot hold a query.
  std::chrono::milliseconds request{60000};
};

// The most of one source file that is read and sent to a server.
inline constexpr size_t kMaxSourceBytes = size_t{16} << 20;

// The whole content of a regular file of at most kMaxSourceBytes, or why not: a FIFO is never
// opened and a device never read.
Result<std::string> readWholeFile(const std::string& path);

class client {
 public:
  // Starts `exe` in `root` with the child environment (plus `env`) and initialises it under the
  // handshake limit. Ending `ctx` kills the server.
  static Result<std::shared_ptr<client>> startClient(const Context& ctx, const std::string& exe,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& langID,
                                                     const std::string& root,
                                                     ClientTimings timings = {});
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Makes the server's copy of `path` (at `uri`) current: didOpen the first time, didChange
  // with the next version when its size or modification time changed, nothing otherwise.
  Status ensureSynced(const std::string& uri, const std::string& path);
  // The last version sent for `uri`; 0 when never opened.
  int64_t docVersion(const std::string& uri);
  // The document's diagnostics once they belong to at least `min_version`, or what is stored
  // when `deadline` has passed or `ctx` ends; the connection's failure once the server has
  // exited or broken the protocol, since a dead server publishes nothing.
  Result<std::vector<Diagnostic>> waitDiagnostics(const Context& ctx, const std::string& uri,
                                                  int64_t min_version,
                                                  std::chrono::milliseconds deadline);
  // A request, repeated while the server answers ContentModified.
  Result<json::Value> callRetry(const Context& ctx, std::string_view method, json::Value params);
  // textDocument/definition, textDocument/hover and the like at one position.
  Result<json::Value> query(const Context& ctx, std::string_view method, const std::string& uri,
                            Position pos);
  Result<json::Value> references(const Context& ctx, const std::string& uri, Position pos);
  // Whether the connection has failed (the server exited or broke the protocol).
  bool failed() const;
  // Shuts the server down, kills it and waits for it. Idempotent.
  void close();

  const std::string& posEnc() const { return pos_enc_; }

 private:
  client(std::string root, std::string langID, ClientTimings timings);
  Status initialize(const Context& ctx);
  void handleNotify(const std::string& method, const json::Value& params);
  void handleRequest(int64_t id, const std::string& method, const json::Value& params);
  std::shared_ptr<std::mutex> syncLock(const std::string& uri);

  const std::string root_;
  const std::string lang_id_;
  const ClientTimings timings_;
  std::string pos_enc_ = "utf-16";  // set once by the handshake

  std::unique_ptr<proc::Command> cmd_;
  // Kills the process when the lifetime context ends; declared after cmd_ so that it goes first.
  Context::Registration kill_reg_;
  std::unique_ptr<conn> conn_;

  std::mutex mu_;  // guards docs_, diags_, diag_ver_, sync_locks_
  std::map<std::string, docState> docs_;
  std::map<std::string, std::vector<Diagnostic>> diags_;
  std::map<std::string, int64_t> diag_ver_;
  std::map<std::string, std::shared_ptr<std::mutex>> sync_locks_;  // one per document URI

  std::once_flag close_once_;
};

}  // namespace vusk::lsp
