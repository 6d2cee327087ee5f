// One connection to one tool server over the Model Context Protocol (JSON-RPC 2.0), on either
// transport: a child's standard I/O (one JSON message a line) or Streamable HTTP.
//
// Invariants: the session is set up ("initialize", then "notifications/initialized") before a
// Client is handed out; a request the server sends us that we do not serve (roots, sampling,
// elicitation) is refused with -32601 so the server never waits on us; lists follow
// "nextCursor" up to kMaxListPages pages, of kMaxMessageBytes in all.
//
//   auto client = VUSK_TRY(plugin::Client::Start(life, call, spec));
//   auto tools = VUSK_TRY(client->ListTools(call));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::plugin {

// One server as the configuration describes it.
struct Spec {
  std::string Name;
  std::string Type;  // "", "stdio", "http", "streamable-http", "streamable_http"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // set over the child environment (kept even if secret)
  std::string URL;
  std::map<std::string, std::string> Headers;
  // HTTP: an IP literal every request dials in place of resolving the URL's host (the address
  // an internal-address check saw); empty: the host is resolved as usual.
  std::string ConnectAddress;
  std::string Dir;
  std::set<std::string> ReadOnlyToolNames;
  std::string StripRawPrefix;
  bool LowPriority = false;
  // Receives the child's standard error as it arrives (stdio only; called from a reader
  // thread, so it must be safe to call from several servers at once). Empty: only the tail
  // kept for error texts.
  std::function<void(std::string_view)> Diagnostics;
};

// Bounds shared by both transports.
inline constexpr size_t kMaxMessageBytes = 16u << 20;  // one line, one body, one event stream
inline constexpr int kMaxListPages = 100;
// A call whose context has no deadline ends after this long.
inline constexpr auto kDefaultCallTimeout = std::chrono::seconds(60);

// A JSON-RPC error member; text "rpc error <code>: <message>".
struct RpcErrorDetail : ErrorDetail {
  int64_t code = 0;
  std::string message;
};

// Set on the error of an HTTP call whose session the server no longer knows.
struct SessionExpiredDetail : ErrorDetail {};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns the raw JSON of its result.
  virtual Result<std::string> Call(const Context& ctx, const std::string& method,
                                   const json::Value& params) = 0;
  virtual Status Notify(const Context& ctx, const std::string& method,
                        const json::Value& params) = 0;
  virtual void Close() = 0;
  // Set once the connection has failed for good (a stdio server whose process ended).
  virtual std::optional<Error> Broken() { return std::nullopt; }
};

// The transport label: Type trimmed and lower-cased, "stdio" when empty.
std::string TransportLabel(const Spec& spec);
Result<std::unique_ptr<Transport>> NewTransport(const Context& life, const Spec& spec);
Result<std::unique_ptr<Transport>> NewStdioTransport(const Context& life, const Spec& spec);

// The folder a stdio server starts in when its entry names none, for every server the process
// starts from now on (empty: the process's own working folder). A redacted case's conversation
// sets a neutral one: the case folder's name names its parties, and a server sees its folder
// and may pass its environment on. Safe from any thread.
void SetServerFolder(std::string dir);
Result<std::unique_ptr<Transport>> NewHttpTransport(const Spec& spec);

// Decodes one JSON-RPC answer: its result, or the "plugin <name>: rpc error ..." failure. With
// `request_id`, an answer that names another request is refused: it is not this call's answer.
// A null or absent id still passes (a server answers a request it could not read that way).
Result<std::string> DecodeRpcResult(std::string_view body, const std::string& server,
                                    std::optional<int64_t> request_id = std::nullopt);
// The answer that refuses (or, for "ping", serves) a request the server sent us; empty when
// `message` is not a request (no "method" or no "id").
std::string AnswerServerRequest(const json::Value& message);

// The error text on one line (white space runs become one blank), cut at 500 bytes + "...".
std::string SummarizeFailureError(const Error& err);

struct ToolInfo {
  std::string Name;  // the raw name the server listed
  std::string Description;
};

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};

class Client;

struct Prompt {
  std::string Name;  // exposed name
  std::string Server;
  std::string Raw;
  std::string Description;
  std::vector<PromptArg> Args;
  std::shared_ptr<Client> client;
  Result<std::string> Get(const Context& ctx, const std::map<std::string, std::string>& args) const;
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

// A tool as the server listed it, with its exposed name.
struct ListedTool {
  std::string name;      // exposed
  std::string raw_name;  // sent back in tools/call
  std::string description;
  std::string schema;  // canonical JSON
  bool read_only = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> Start(const Context& life, const Context& call,
                                               const Spec& spec);
  ~Client();

  const std::string& name() const { return spec_.Name; }
  const Spec& spec() const { return spec_; }
  const std::string& transport_label() const { return label_; }
  bool has_prompts() const { return has_prompts_; }
  bool has_resources() const { return has_resources_; }

  // Why the connection is gone for good (a stdio server that exited), if it is; the next call
  // starts the server again.
  std::optional<Error> Broken() const;

  // One request; an expired HTTP session is set up again and the request repeated once; a
  // stdio server that exited is started again first.
  Result<std::string> Call(const Context& ctx, const std::string& method,
                           const json::Value& params);
  Status Notify(const Context& ctx, const std::string& method, const json::Value& params);
  void Close();

  // Lists every tool (all pages), sorted by exposed name; remembers the raw list.
  Result<std::vector<ListedTool>> ListTools(const Context& ctx);
  std::vector<ToolInfo> Tools() const;
  // Text of a tools/call; a tool that reports an error gives its text and the error.
  Result<std::string> CallTool(const Context& ctx, const std::string& raw_name,
                               std::string_view args_json, std::string* text_on_error);
  Result<std::vector<Prompt>> ListPrompts(const Context& ctx);
  Result<std::string> GetPrompt(const Context& ctx, const std::string& raw_name,
                                const std::map<std::string, std::string>& args);
  Result<std::vector<Resource>> ListResources(const Context& ctx);
  Result<std::string> ReadResource(const Context& ctx, const std::string& uri);

 private:
  Client(const Context& life, Spec spec, std::unique_ptr<Transport> t);
  Status InitializeSession(const Context& ctx, bool record, Transport& t);
  std::shared_ptr<Transport> transport() const;
  Status RestartIfBroken(const Context& ctx);
  // The items of `member` over every page of `method`.
  Result<std::vector<json::Value>> ListAll(const Context& ctx, const std::string& method,
                                           const std::string& member);

  Context life_;
  Spec spec_;
  std::string label_;
  mutable std::mutex t_mu_;  // guards t_ and closed_
  std::shared_ptr<Transport> t_;
  bool closed_ = false;
  std::mutex restart_mu_;  // one restart at a time
  bool has_prompts_ = false;
  bool has_resources_ = false;
  mutable std::mutex tools_mu_;
  std::vector<ToolInfo> tools_;
};

// Parses a tools/call result: the concatenated text items; with "isError" the text and
// "plugin tool reported error: <text>".
Result<std::string> ParseToolResult(std::string_view raw, std::string* text_on_error);

}  // namespace vusk::plugin
