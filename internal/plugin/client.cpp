/*
 * Speaks to one tool server: it opens a transport, performs the session handshake, sends requests
 * and turns the JSON results into text and lists. Client::Start builds the transport and does the
 * handshake before it gives out the client. The list, tool, prompt and resource methods then go
 * through Client::Call, which replaces a broken transport first and repeats a request once after
 * an expired session. The current transport is shared state: each operation takes its own
 * shared_ptr under t_mu_ and works without that lock. Server data is read leniently, so a missing
 * or mistyped string becomes an empty one, while a result that is not an object is an error
 * wherever its members are needed.
 */
#include "internal/plugin/client.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/plugin/listing.h"
#include "internal/plugin/naming.h"
#include "internal/provider/schema.h"

namespace vusk::plugin {
namespace {

std::string Q(std::string_view s) { return Quote(s); }

Error DecodeError(const std::string& server, const std::string& method, Error cause) {
  return Error::Wrap("plugin " + Q(server) + ": decode " + method, std::move(cause));
}

// The object check lets callers use find on the value straight away. A result of "null", which
// DecodeRpcResult gives when the member is absent, is refused here.
Result<json::Value> ParseResult(std::string_view raw) {
  auto v = json::ParsePeer(raw, kMaxMessageBytes);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("result is not an object");
  return std::move(*v);
}

// An absent key, a value of another type and a real empty string look the same to the caller.
std::string StringMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string TransportLabel(const Spec& spec) {
  std::string t = ToLower(TrimSpace(spec.Type));
  return t.empty() ? "stdio" : t;
}

// Only the stdio transport receives the life context. The type is matched after trimming and
// lower-casing, so " HTTP " selects HTTP, while the error quotes the type as it was configured.
Result<std::unique_ptr<Transport>> NewTransport(const Context& life, const Spec& spec) {
  std::string t = ToLower(TrimSpace(spec.Type));
  if (t.empty() || t == "stdio") return NewStdioTransport(life, spec);
  if (t == "http" || t == "streamable-http" || t == "streamable_http") {
    return NewHttpTransport(spec);
  }
  if (t == "sse") {
    return Error::New("plugin " + Q(spec.Name) +
                      ": legacy sse transport not yet supported — use type=\"http\" "
                      "(Streamable HTTP)");
  }
  return Error::New("unknown transport type " + Q(spec.Type) + " (want stdio|http|sse)");
}

// The checks run in order: shape, id, error, then result. An id that is neither a number nor null,
// such as "7" in quotes, already fails as not being a JSON-RPC response.
Result<std::string> DecodeRpcResult(std::string_view body, const std::string& server,
                                    std::optional<int64_t> request_id) {
  auto v = json::ParsePeer(TrimSpace(body), kMaxMessageBytes);
  // A null id is no id: servers answer a request they could not read that way, and their
  // error text must reach the caller.
  if (!v.ok() || !v->is_object() ||
      (v->contains("id") && !(*v)["id"].is_number() && !(*v)["id"].is_null())) {
    Error cause = v.ok() ? Error::New("not a JSON-RPC response") : v.error();
    return Error::Wrap("plugin " + Q(server) + ": decode response", cause);
  }
  // With request id 7, an answer with id 8 or 7.0 is refused, since the id must be an integer and
  // equal. Without a request_id any numeric id passes.
  if (auto id = v->find("id"); request_id && id != v->end() && !id->is_null() &&
                               !(id->is_number_integer() && id->get<int64_t>() == *request_id)) {
    return Error::New("plugin " + Q(server) + ": decode response: response id " + id->dump() +
                      " does not match request id " + std::to_string(*request_id));
  }
  auto err = v->find("error");
  // An explicit "error": null counts as no error, so the result beside it is still used.
  if (err != v->end() && !err->is_null()) {
    auto d = std::make_shared<RpcErrorDetail>();
    if (err->is_object()) {
      auto c = err->find("code");
      // A missing or non-integer code leaves the default 0, and the text then reads "rpc error 0:
      // ...".
      if (c != err->end() && c->is_number_integer()) d->code = c->get<int64_t>();
      d->message = StringMember(*err, "message");
    }
    Error rpc = Error::New("rpc error " + std::to_string(d->code) + ": " + d->message)
                    .WithDetail(d);
    return Error::Wrap("plugin " + Q(server), rpc);
  }
  auto res = v->find("result");
  if (res == v->end()) return std::string("null");
  return json::Write(*res);
}

// The id is copied back with whatever type it had, so the server can match the answer. A failed
// write also gives an empty string, which a caller cannot tell from a message that needs no
// answer.
std::string AnswerServerRequest(const json::Value& message) {
  if (!message.is_object()) return {};
  auto m = message.find("method");
  auto id = message.find("id");
  if (m == message.end() || !m->is_string() || id == message.end() || id->is_null()) return {};
  json::Value answer = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (m->get<std::string>() == "ping") {
    answer["result"] = json::Value::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  auto bytes = json::Write(answer);
  return bytes.ok() ? std::move(*bytes) : std::string();
}

std::string SummarizeFailureError(const Error& err) {
  std::string text = err.Text();
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // White space only sets a flag, and the blank is written when the next visible character
      // comes. Leading white space sets no flag and trailing white space is never written: " a \n
      // b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  // The limit applies after the white space is folded. A folded text of 501 bytes becomes its
  // first 500 plus the dots, 503 in all.
  if (out.size() > 500) out = out.substr(0, 500) + "...";
  return out;
}

// Text items are joined with nothing between them, so "ab" and "cd" give "abcd"; items of other
// types are skipped. text_on_error may be null, and it is written only when the tool itself
// reports an error, not when decoding fails.
Result<std::string> ParseToolResult(std::string_view raw, std::string* text_on_error) {
  auto v = ParseResult(raw);
  if (!v.ok()) return Error::Wrap("decode tool result", v.error());
  std::string text;
  auto content = v->find("content");
  if (content != v->end() && content->is_array()) {
    for (const auto& item : *content) {
      if (item.is_object() && StringMember(item, "type") == "text") text += StringMember(item, "text");
    }
  }
  auto is_error = v->find("isError");
  if (is_error != v->end() && is_error->is_boolean() && is_error->get<bool>()) {
    if (text_on_error) *text_on_error = text;
    return Error::New("plugin tool reported error: " + text);
  }
  return text;
}

// Sends the raw name, because the server does not know the exposed one.
Result<std::string> Prompt::Get(const Context& ctx,
                                const std::map<std::string, std::string>& args) const {
  if (!client) return Error::New("prompt " + Q(Name) + " has no client");
  return client->GetPrompt(ctx, Raw, args);
}

// The label is computed from spec_ and not from the parameter, which has been moved from by then.
// This relies on spec_ being declared before label_.
Client::Client(const Context& life, Spec spec, std::unique_ptr<Transport> t)
    : life_(life), spec_(std::move(spec)), label_(TransportLabel(spec_)), t_(std::move(t)) {}

Client::~Client() { Close(); }

// life goes to the transport and is kept for later restarts, while call covers only this
// handshake. After a failed handshake the client is closed here and again by its destructor, so a
// transport's Close must bear being called twice.
Result<std::shared_ptr<Client>> Client::Start(const Context& life, const Context& call,
                                              const Spec& spec) {
  auto t = VUSK_TRY(NewTransport(life, spec));
  std::shared_ptr<Client> c(new Client(life, spec, std::move(t)));
  if (auto st = c->InitializeSession(call, true, *c->transport()); !st.ok()) {
    c->Close();
    return st.error();
  }
  return c;
}

// Works on the transport it is given, because a restart does the handshake before the new
// transport is stored in t_. It must not go through Client::Call: during a restart that would lock
// restart_mu_ a second time on the same thread. record is true only from Start, before the client
// is shared, which is why the capability flags need no lock.
Status Client::InitializeSession(const Context& ctx, bool record, Transport& t) {
  json::Value params = {{"capabilities", json::Value::object()},
                        {"clientInfo", {{"name", "vusk"}, {"version", "dev"}}},
                        {"protocolVersion", "2024-11-05"}};
  auto raw = t.Call(ctx, "initialize", params);
  if (!raw.ok()) return raw.error();
  if (record) {
    auto v = ParseResult(*raw);
    auto caps = v.ok() ? v->find("capabilities") : json::Value::iterator{};
    // Unusable capabilities only cause a warning: the session goes on with both flags false.
    // v.ok() is tested first, so the placeholder iterator is never compared.
    if (!v.ok() || caps == v->end() || !caps->is_object()) {
      log::Warn("plugin", "plugin: parse initialize capabilities",
                {{"server", spec_.Name},
                 {"err", v.ok() ? "capabilities is not an object" : v.error().Text()}});
    } else {
      has_prompts_ = caps->contains("prompts");
      has_resources_ = caps->contains("resources");
    }
  }
  return t.Notify(ctx, "notifications/initialized", json::Value::object());
}

// Returns a shared_ptr copy, so a call in progress keeps its transport alive while a restart swaps
// in another.
std::shared_ptr<Transport> Client::transport() const {
  std::lock_guard lock(t_mu_);
  return t_;
}

std::optional<Error> Client::Broken() const {
  std::shared_ptr<Transport> t = transport();
  return t ? t->Broken() : std::nullopt;
}

// Of several callers that find the server gone, one restarts it and the others wait on
// restart_mu_; they then read the new transport and return at once if it is not broken. The lock
// order is restart_mu_ before t_mu_. Creating the transport and the handshake happen without
// t_mu_, so Close and Broken do not wait for a slow start.
Status Client::RestartIfBroken(const Context& ctx) {
  std::lock_guard restart(restart_mu_);
  std::shared_ptr<Transport> old = transport();
  if (!old) return Error::New("plugin " + Quote(spec_.Name) + ": closed");
  std::optional<Error> broken = old->Broken();
  if (!broken) return Ok();
  {
    // A client that was closed, or whose host is going away, is not started again.
    std::lock_guard lock(t_mu_);
    if (closed_ || life_.Done()) return *broken;
  }
  auto fresh = NewTransport(life_, spec_);
  if (!fresh.ok()) return Error::Wrap(broken->Text() + "; restart failed", fresh.error());
  std::shared_ptr<Transport> t = std::move(*fresh);
  if (Status st = InitializeSession(ctx, false, *t); !st.ok()) {
    t->Close();
    return Error::Wrap(broken->Text() + "; restart failed", st.error());
  }
  {
    std::lock_guard lock(t_mu_);
    // Close may have run during the handshake, when it could reach only the old transport. The new
    // one is therefore closed here instead of being stored, or it would outlive the client's
    // Close.
    if (closed_) {
      t->Close();
      return Error::New("plugin " + Quote(spec_.Name) + ": closed");
    }
    t_ = t;
  }
  // Closed only after the swap, so new calls already find the replacement.
  old->Close();
  log::Info("plugin", "restarted a server that had exited", {{"server", spec_.Name}, {"err", broken->Text()}});
  return Ok();
}

Result<std::string> Client::Call(const Context& ctx, const std::string& method,
                                 const json::Value& params) {
  // The handshake method is exempt from the restart here and from the retry below.
  if (method != "initialize") VUSK_TRY(RestartIfBroken(ctx));
  std::shared_ptr<Transport> t = transport();
  if (!t) return Error::New("plugin " + Quote(spec_.Name) + ": closed");
  auto out = t->Call(ctx, method, params);
  // Only an expired session leads to a repeat. Any other failure is returned as it is, and the
  // request is not sent again.
  if (out.ok() || method == "initialize" || !out.error().Find<SessionExpiredDetail>()) return out;
  Error first = out.error();
  if (auto st = InitializeSession(ctx, false, *t); !st.ok()) {
    // The first error stays attached as the cause, and the text tells of both failures.
    return Error::WithCause(first.Text() + "; reinitialize failed: " + st.error().Text(), first);
  }
  // The second outcome is final, even if the session has expired again, so there is no loop.
  return t->Call(ctx, method, params);
}

// Unlike Call, this neither restarts a broken server nor renews a session.
Status Client::Notify(const Context& ctx, const std::string& method, const json::Value& params) {
  std::shared_ptr<Transport> t = transport();
  if (!t) return Error::New("plugin " + Quote(spec_.Name) + ": closed");
  return t->Notify(ctx, method, params);
}

// Setting closed_ under the lock is what stops a restart that is under way from storing its new
// transport. t_ keeps its pointer, and the transport is closed outside the lock so that other
// users of t_mu_ are not held up.
void Client::Close() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(t_mu_);
    closed_ = true;
    t = t_;
  }
  if (t) t->Close();
}

// All or nothing on errors: a bad page or entry discards the pages already read. A missing or null
// member counts as an empty page, and its cursor is still followed.
Result<std::vector<json::Value>> Client::ListAll(const Context& ctx, const std::string& method,
                                                 const std::string& member) {
  std::vector<json::Value> items;
  std::string cursor;
  size_t total = 0;
  for (int page = 0; page < kMaxListPages; ++page) {
    json::Value params = json::Value::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto raw = VUSK_TRY(Call(ctx, method, params));
    // Every page is within the message cap; all of them together must be too.
    total += raw.size();
    // Two pages of 9 MiB each pass alone, but together they make 18 MiB and exceed the 16 MiB cap.
    if (total > kMaxMessageBytes) {
      return DecodeError(spec_.Name, method,
                         Error::New("the lists exceed " + std::to_string(kMaxMessageBytes) + " bytes"));
    }
    auto v = ParseResult(raw);
    if (!v.ok()) return DecodeError(spec_.Name, method, v.error());
    auto list = v->find(member);
    if (list != v->end() && !list->is_null()) {
      if (!list->is_array()) {
        return DecodeError(spec_.Name, method, Error::New(Q(member) + " is not a list"));
      }
      for (auto& item : *list) {
        if (!item.is_object()) {
          return DecodeError(spec_.Name, method, Error::New("an entry is not an object"));
        }
        items.push_back(item);
      }
    }
    std::string next = StringMember(*v, "nextCursor");
    // A cursor equal to the one just sent would fetch the same page again, so it ends the list. A
    // longer cycle, such as A, B, A, is ended by the page limit.
    if (next.empty() || next == cursor) return items;
    cursor = next;
  }
  log::Warn("plugin", "plugin: list cut after the page limit; later pages are left out",
            {{"server", spec_.Name}, {"method", method}, {"pages", std::to_string(kMaxListPages)}});
  return items;
}

Result<std::vector<ListedTool>> Client::ListTools(const Context& ctx) {
  // Listed without tools_mu_: a slow server must not stall the views that read the last list.
  auto items = VUSK_TRY(ListAll(ctx, "tools/list", "tools"));
  std::vector<ToolInfo> infos;
  std::vector<ListedTool> tools;
  DescriptionBudget budget(spec_.Name);
  for (const auto& item : items) {
    ListedTool t;
    t.raw_name = StringMember(item, "name");
    if (!budget.Admit()) continue;
    t.description = budget.Take(t.raw_name, StringMember(item, "description"));
    std::string base = t.raw_name;
    const std::string& strip = spec_.StripRawPrefix;
    // With the prefix "gh_", the raw name "gh_search" is exposed through the base "search".
    // raw_name keeps the prefix, since tools/call needs the server's own name.
    if (!strip.empty() && base.rfind(strip, 0) == 0) base = base.substr(strip.size());
    t.name = ToolName(spec_.Name, base);
    auto schema = item.find("inputSchema");
    std::string raw_schema;
    if (schema != item.end() && !schema->is_null()) {
      auto bytes = json::Write(*schema);
      if (bytes.ok()) raw_schema = std::move(*bytes);
    }
    t.schema = budget.Schema(t.raw_name,
                             provider::CanonicalizeSchema(ObjectSchema(spec_.Name, t.raw_name, raw_schema)));
    // A tool listed without a schema is not dropped by this test, because raw_schema is empty too.
    if (t.schema.empty() && !raw_schema.empty()) continue;  // too large: left out, told once
    // Added after the skips above but before repeats are removed, so Tools() can show a name
    // twice. Only this copy is escaped; t.raw_name stays exactly as the server sent it.
    infos.push_back({EscapeControls(t.raw_name, false), EscapeControls(t.description, false)});
    auto ann = item.find("annotations");
    bool hint = ann != item.end() && ann->is_object() && ann->contains("readOnlyHint") &&
                (*ann)["readOnlyHint"].is_boolean() && (*ann)["readOnlyHint"].get<bool>();
    // The configuration can only add to the server's hint: a listed name is read-only even if the
    // hint says false.
    t.read_only = hint || spec_.ReadOnlyToolNames.count(t.raw_name) > 0;
    tools.push_back(std::move(t));
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  // The stable sort keeps the server's order among equal names, so the first entry is the one
  // listed first. It also puts repeats side by side, which the loop and std::unique below depend
  // on. Different raw names can collide as well: with the prefix "gh_", both "gh_search" and
  // "search" have the base "search".
  std::stable_sort(tools.begin(), tools.end(),
                   [](const ListedTool& a, const ListedTool& b) { return a.name < b.name; });
  // A tool listed twice (pages that overlap, say) keeps its first entry. The repeats are named
  // before they go: what std::unique leaves behind it holds no names any more.
  for (size_t i = 1; i < tools.size(); ++i) {
    if (tools[i].name != tools[i - 1].name) continue;
    log::Warn("plugin", "plugin: server lists a tool twice; the first entry is kept",
              {{"server", spec_.Name}, {"tool", tools[i].name}});
  }
  tools.erase(std::unique(tools.begin(), tools.end(),
                          [](const ListedTool& a, const ListedTool& b) { return a.name == b.name; }),
              tools.end());
  budget.Finish();
  {
    // The list is replaced as a whole, and only on success; after a failed listing Tools() still
    // returns the previous one.
    std::lock_guard lock(tools_mu_);
    tools_ = std::move(infos);
  }
  return tools;
}

std::vector<ToolInfo> Client::Tools() const {
  std::lock_guard lock(tools_mu_);
  return tools_;
}

// Blank arguments and a literal null are both sent as "arguments": null. Anything else must be an
// object: "[1]" fails here, before a request is sent.
Result<std::string> Client::CallTool(const Context& ctx, const std::string& raw_name,
                                     std::string_view args_json, std::string* text_on_error) {
  json::Value args = nullptr;
  if (!TrimSpace(args_json).empty()) {
    auto v = json::Parse(args_json, {.max_bytes = kMaxMessageBytes, .allow_duplicate_keys = true});
    if (!v.ok()) return Error::Wrap("invalid args", v.error());
    if (!v->is_null() && !v->is_object()) {
      return Error::New("invalid args: arguments are not a JSON object");
    }
    args = std::move(*v);
  }
  json::Value params = {{"arguments", args}, {"name", raw_name}};
  auto raw = VUSK_TRY(Call(ctx, "tools/call", params));
  return ParseToolResult(raw, text_on_error);
}

Result<std::vector<Prompt>> Client::ListPrompts(const Context& ctx) {
  auto items = VUSK_TRY(ListAll(ctx, "prompts/list", "prompts"));
  std::vector<Prompt> out;
  for (const auto& item : items) {
    Prompt p;
    p.Raw = StringMember(item, "name");
    p.Name = ToolName(spec_.Name, p.Raw);
    p.Server = spec_.Name;
    p.Description = StringMember(item, "description");
    auto args = item.find("arguments");
    if (args != item.end() && args->is_array()) {
      for (const auto& a : *args) {
        if (!a.is_object()) continue;
        // An argument is required only if the member is a boolean true; the string "true" does not
        // count.
        bool req = a.contains("required") && a["required"].is_boolean() && a["required"].get<bool>();
        p.Args.push_back({StringMember(a, "name"), StringMember(a, "description"), req});
      }
    }
    // Each prompt shares ownership of the client, so the client lives as long as any listed prompt
    // does. shared_from_this needs a client already owned by a shared_ptr, as Start provides.
    p.client = shared_from_this();
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> Client::GetPrompt(const Context& ctx, const std::string& raw_name,
                                      const std::map<std::string, std::string>& args) {
  json::Value params = {{"name", raw_name}};
  // Without arguments the member is left out altogether, unlike in CallTool, which sends null.
  if (!args.empty()) params["arguments"] = args;
  auto raw = VUSK_TRY(Call(ctx, "prompts/get", params));
  auto v = ParseResult(raw);
  if (!v.ok()) return DecodeError(spec_.Name, "prompts/get", v.error());
  std::string text;
  auto msgs = v->find("messages");
  if (msgs != v->end() && msgs->is_array()) {
    for (const auto& m : *msgs) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_object()) continue;
      const auto& c = m["content"];
      if (StringMember(c, "type") != "text") continue;
      std::string t = StringMember(c, "text");
      // Skipped before the separator is added, so the texts "a", "" and "b" give "a" and "b" with
      // a single blank line between them.
      if (t.empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += t;
    }
  }
  return text;
}

Result<std::vector<Resource>> Client::ListResources(const Context& ctx) {
  auto items = VUSK_TRY(ListAll(ctx, "resources/list", "resources"));
  std::vector<Resource> out;
  for (const auto& item : items) {
    // The values are matched by position, so their order must follow the fields of Resource.
    out.push_back({spec_.Name, StringMember(item, "uri"), StringMember(item, "name"),
                   StringMember(item, "description"), StringMember(item, "mimeType")});
  }
  return out;
}

Result<std::string> Client::ReadResource(const Context& ctx, const std::string& uri) {
  auto raw = VUSK_TRY(Call(ctx, "resources/read", {{"uri", uri}}));
  auto v = ParseResult(raw);
  if (!v.ok()) return DecodeError(spec_.Name, "resources/read", v.error());
  std::string text;
  auto contents = v->find("contents");
  if (contents != v->end() && contents->is_array()) {
    for (const auto& item : *contents) {
      if (!item.is_object()) continue;
      if (!text.empty()) text += "\n\n";
      std::string t = StringMember(item, "text");
      std::string blob = StringMember(item, "blob");
      // Text wins when an item has both. For a blob only a note is written, and its size is the
      // length of the base64 text: 3000 bytes of data are reported as 4000.
      if (!t.empty()) {
        text += t;
      } else if (!blob.empty()) {
        text += "[binary resource " + StringMember(item, "uri") + ", " +
                StringMember(item, "mimeType") + " — " + std::to_string(blob.size()) +
                " base64 bytes omitted]";
      }
    }
  }
  return text;
}

}  // namespace vusk::plugin
