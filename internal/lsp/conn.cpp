/*
 * Matches requests to responses over one framed byte stream. A call registers a channel under a
 * new identifier, writes its frame and sleeps on the channel. The reader thread decodes each frame
 * and either fills the matching channel or runs a callback. When reading fails or the connection
 * is closed, the error is stored first and the channels are closed after it, so a woken caller
 * finds the reason. State shared with the reader is under mu_, while writes have a lock of their
 * own, so a slow write does not hold up the delivery of responses.
 */
#include "internal/lsp/conn.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json_raw.h"

namespace vusk::lsp {
namespace {

Error ClosedError() { return Error::New("language server connection closed"); }

// The integer id of an answer (an object without "method") that the strict reader refused, a
// lone surrogate or a number out of range, read with the lenient scanner. The last "id" wins,
// as in the strict reader.
std::optional<int64_t> AnswerID(std::string_view body) {
  size_t pos = json::SkipSpace(body, 0);
  if (pos >= body.size() || body[pos] != '{') return std::nullopt;
  std::optional<int64_t> id;
  for (pos = json::SkipSpace(body, pos + 1); pos < body.size() && body[pos] == '"';) {
    auto key = json::DecodeString(body, pos);
    if (!key.ok()) return std::nullopt;
    pos = json::SkipSpace(body, pos);
    if (pos >= body.size() || body[pos] != ':') return std::nullopt;
    const size_t start = json::SkipSpace(body, pos + 1);
    // Each value is stepped over whole, so an "id" nested inside "result" or "params" is not taken
    // for the message's own.
    auto end = json::ScanValue(body, start);
    if (!end.ok()) return std::nullopt;
    // A message with a method is a request or a notification. The scan goes on after an id is
    // found, so {"id":5,"method":"x"} is turned down as well.
    if (*key == "method") return std::nullopt;
    if (*key == "id") {
      auto v = json::Parse(body.substr(start, *end - start));
      // Cleared first, so that a later "id" of another type also cancels an earlier one:
      // {"id":1,"id":"a"} gives no id.
      id.reset();
      if (v.ok() && v->is_number_integer() &&
          !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        id = v->get<int64_t>();
      }
    }
    pos = json::SkipSpace(body, *end);
    if (pos >= body.size() || body[pos] != ',') break;
    pos = json::SkipSpace(body, pos + 1);
  }
  return id;
}

}  // namespace

// The code goes into the text for people and into the detail for HasRPCCode, so callers need not
// parse the text.
Error RPCError(int64_t code, std::string message) {
  auto detail = std::make_shared<rpcError>();
  detail->Code = code;
  detail->Message = message;
  return Error::New(fmt::format("lsp error {}: {}", code, message)).WithDetail(detail);
}

// Gives false for errors without that detail, such as an ended context or a closed stream.
bool HasRPCCode(const Error& err, int64_t code) {
  const rpcError* e = err.Find<rpcError>();
  return e != nullptr && e->Code == code;
}

// A null "id", "method" or "error" counts as absent, but one of a wrong type rejects the whole
// message. A response such as {"id":3,"error":null,"result":1} is therefore a success.
std::optional<inMsg> decodeInMsg(std::string_view body) {
  // A server that writes invalid UTF-8 or a lone surrogate still gets its answer read, with
  // U+FFFD for the bad bytes, rather than leaving the request to wait for its time-out.
  auto parsed = json::ParsePeer(body);
  if (!parsed.ok()) {
    // An answer we cannot read still ends its request at once rather than at its time-out.
    std::optional<int64_t> id = AnswerID(body);
    if (!id) return std::nullopt;
    inMsg msg;
    msg.ID = id;
    rpcError e;
    // The code JSON-RPC defines for a parse error; call() hands it to the waiting caller like an
    // error sent by the server.
    e.Code = -32700;
    e.Message = "undecodable response: " + parsed.error().Text();
    msg.Err = std::move(e);
    return msg;
  }
  if (!parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  inMsg msg;
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // A larger unsigned value would turn negative in int64_t and could not match a request:
    // 9223372036854775807 is still accepted, one more is not.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    msg.ID = it->get<int64_t>();
  }
  if (auto it = v.find("method"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    msg.Method = it->get<std::string>();
  }
  if (auto it = v.find("result"); it != v.end()) msg.Result = *it;
  if (auto it = v.find("params"); it != v.end()) msg.Params = *it;
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    rpcError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      e.Code = c->get<int64_t>();
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      e.Message = m->get<std::string>();
    }
    msg.Err = std::move(e);
  }
  return msg;
}

conn::conn(std::unique_ptr<ByteWriter> w, std::unique_ptr<ByteReader> r, NotifyFunc on_notify,
           RequestFunc on_request)
    : w_(std::move(w)),
      r_(std::move(r)),
      on_notify_(std::move(on_notify)),
      on_request_(std::move(on_request)) {}

void conn::Start() {
  std::lock_guard lock(mu_);
  // The lock is held over the assignment, so a loop that fails at once waits in fail() until
  // reader_ is set. A connection that has already failed gets no reader.
  if (!reader_.joinable() && !err_) reader_ = std::jthread([this] { readLoop(); });
}

std::unique_ptr<conn> newConn(std::unique_ptr<ByteWriter> w, std::unique_ptr<ByteReader> r,
                              conn::NotifyFunc on_notify, conn::RequestFunc on_request) {
  auto c = std::make_unique<conn>(std::move(w), std::move(r), std::move(on_notify),
                                  std::move(on_request));
  // From here the callbacks may run, even before the caller has received the pointer.
  c->Start();
  return c;
}

conn::~conn() { Close(); }

// Must not be called from a callback, because the reader thread would then join itself. A second
// caller waits in call_once until the first has finished.
void conn::Close() {
  std::call_once(close_once_, [this] {
    // Both ends are interrupted before the join, which would otherwise wait for a read or a write
    // that may not end.
    r_->Interrupt();
    w_->Interrupt();
    std::jthread reader;
    {
      std::lock_guard lock(mu_);
      // Moved out under the lock but joined without it: the reader's last step is fail(), which
      // takes mu_, so joining under the lock would deadlock.
      reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
    // Comes after the join, so an error the reader met itself is kept and this one is dropped.
    fail(ClosedError());
  });
}

void conn::fail(Error err) {
  std::map<int64_t, std::shared_ptr<Channel<inMsg>>> waiting;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    // The map is copied and its entries stay, since each call() erases its own. The channels are
    // then closed outside the lock.
    waiting = pending_;
  }
  for (auto& [id, ch] : waiting) ch->Close();
}

std::optional<Error> conn::failure() const {
  std::lock_guard lock(mu_);
  return err_;
}

void conn::readLoop() {
  BufferedReader br(*r_, 4096);
  for (;;) {
    auto body = readFrame(br);
    if (!body.ok()) {
      fail(std::move(body).error());
      return;
    }
    auto msg = decodeInMsg(*body);
    // The frame was read in full, so the stream still stands at the start of the next one and
    // reading can go on.
    if (!msg) continue;  // not a message we understand
    dispatch(std::move(*msg));
  }
}

// Method and id decide the kind: both make a server request, a method alone a notification, an id
// alone a response. With neither the message is dropped.
void conn::dispatch(inMsg msg) {
  if (!msg.Method.empty()) {
    if (msg.ID) {
      if (on_request_) on_request_(*msg.ID, msg.Method, msg.Params);
    } else if (on_notify_) {
      on_notify_(msg.Method, msg.Params);
    }
    return;
  }
  if (!msg.ID) return;
  std::shared_ptr<Channel<inMsg>> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*msg.ID);
    if (it == pending_.end()) return;  // nobody waits for it any more
    // The shared pointer keeps the channel alive if the caller gives up and erases its entry
    // before the send below.
    slot = it->second;
  }
  // The slot holds one message; a second response to the same identifier is dropped.
  slot->TrySend(std::move(msg));
}

Status conn::writeMsg(const json::Value& msg) {
  // Encoding happens before the lock, and a value that cannot be written returns here before any
  // byte is sent.
  std::string frame = encodeFrame(VUSK_TRY(json::Write(msg)));
  std::lock_guard lock(write_mu_);
  return w_->Write(frame);
}

Result<json::Value> conn::call(const Context& ctx, std::string_view method,
                               std::optional<json::Value> params) {
  // With room for one message the reader can leave the response without waiting for the caller.
  auto slot = std::make_shared<Channel<inMsg>>(1);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Check and registration share one lock. A request thus either sees the stored error or is in
    // pending_ when fail() copies it, and cannot be left waiting.
    if (err_) return *err_;
    id = ++next_id_;
    pending_.emplace(id, slot);
  }
  // Removes the entry on every way out, including a failed write and an ended context.
  struct Unregister {
    conn* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  json::Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (params) msg["params"] = std::move(*params);
  // Sent after the registration, because the response may arrive before this returns.
  VUSK_TRY(writeMsg(msg));

  std::optional<inMsg> got = slot->Recv(ctx);
  if (got) {
    if (got->Err) return RPCError(got->Err->Code, got->Err->Message);
    return std::move(got->Result);
  }
  // Recv came back empty, so the channel was closed or the context ended. If both happened, the
  // connection's error is the one reported.
  if (auto err = failure()) return *err;
  if (auto err = ctx.Err()) return *err;
  return ClosedError();
}

// Carries no id, so nothing is registered and success means no more than that the frame was
// written.
Status conn::notify(std::string_view method, std::optional<json::Value> params) {
  json::Value msg = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (params) msg["params"] = std::move(*params);
  return writeMsg(msg);
}

Status conn::reply(int64_t id, json::Value result) {
  // A null result is still written as "result":null, which the other side needs to see an answer.
  json::Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return writeMsg(msg);
}

}  // namespace vusk::lsp
