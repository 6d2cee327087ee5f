// The event stream: the platform names a WebSocket address for the app, the adapter holds it
// open in the gateway's reconnect loop, answers each data frame (a card press with its toast),
// and pings at the interval the platform asks for (at most kMaxStreamPing).
#include <openssl/evp.h>

#include <map>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter_impl.h"
#include "internal/bot/feishu/frame.h"
#include "internal/bot/feishu/ws.h"

namespace vusk::bot::feishu {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;
// Serves two limits: how many parts one message may claim, and how many incomplete messages may
// wait at once.
constexpr size_t kMaxParts = 64;
// Split payloads waiting for their other parts: all of them together at most this many bytes,
// each dropped when it is not whole within kSplitTimeout.
constexpr size_t kMaxSplitBytes = 4 * kMaxWebhookBody;
constexpr std::chrono::seconds kSplitTimeout{30};

// One message being put together. `parts` has its final length from the start, an empty string
// marks a part still to come, and `bytes` equals the sum of the part sizes.
struct splitPayload {
  std::vector<std::string> parts;
  size_t bytes = 0;
  Clock::time_point started;
};

std::string Base64(std::string_view raw) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
  // hence the extra byte. Four raw bytes need 4 * 2 + 1 = 9, and the returned length 8 then cuts
  // the NUL off.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns the raw value of the first matching parameter without percent-decoding, or "" when there
// is none. The key must start a pair, so with "?a_id=1&id=2" the key "id" gives "2".
std::string QueryValue(const std::string& url, const std::string& key) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return "";
  for (std::string_view rest = std::string_view(url).substr(q + 1); !rest.empty();) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.rfind(key + "=", 0) == 0) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// A missing, non-numeric or non-object value reads as 0, so callers treat 0 as "not given".
// Fractions are cut off: 2.9 becomes 2.
int64_t IntOf(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return 0;
  return obj[key].is_number_float() ? static_cast<int64_t>(obj[key].get<double>()) : obj[key].get<int64_t>();
}

}  // namespace

// Zero, negative or absent values keep the current interval; larger ones are capped at
// kMaxStreamPing.
std::chrono::seconds StreamPingInterval(const Json& client_config, std::chrono::seconds current) {
  const int64_t asked = IntOf(client_config, "PingInterval");
  if (asked <= 0) return current;
  return std::chrono::seconds(std::min<int64_t>(asked, kMaxStreamPing.count()));
}

// Leaves room for three ping intervals and ten seconds of slack before the peer counts as silent:
// a 120 s ping allows 370 s.
std::chrono::milliseconds StreamSilence(std::chrono::seconds ping) { return ping * 3 + std::chrono::seconds(10); }

void adapter::runStream(const Context& ctx) {
  // Resolved once, ahead of the retry loop: a configuration error ends the stream here instead of
  // being retried.
  Result<std::string> secret = appSecret();
  if (!secret.ok()) {
    log::Error(kLog, "feishu websocket config error", {{"platform", "feishu"}, {"err", secret.error().Text()}});
    return;
  }
  RunWithRetry(ctx, kLog, "feishu sdk websocket", {}, [&](const Context& attempt) { return streamAttempt(attempt, *secret); },
               opts_.Retry);
}

// One connection from start to end: asks the endpoint for a socket address, builds the handlers
// around local state, then blocks in RunSocket. The handlers capture these locals by reference,
// which holds because RunSocket returns only after the socket is finished.
Status adapter::streamAttempt(const Context& ctx, const std::string& secret) {
  netclient::HttpRequest req{.Method = "POST", .URL = openBase() + "/callback/ws/endpoint",
                             .Headers = {{"Content-Type", "application/json"}, {"locale", "zh"}},
                             .Body = VUSK_TRY(json::Write(Json{{"AppID", std::string(TrimSpace(cfg_.AppID))}, {"AppSecret", secret}}))};
  std::string text = VUSK_TRY(exchange(ctx, req));
  // Runs before parsing, so a reply that echoes the secret cannot carry it into the error text
  // below. The empty check matters: find("") matches at once every time, and the loop would not
  // end.
  for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[redacted]");
  Json v = VUSK_TRY(json::ParsePeer(text, kMaxAnswer));
  // A missing code reads as 0, so the URL check is what catches a reply without usable data.
  if (IntOf(v, "code") != 0 || !v.contains("data") || !v["data"].is_object() || !v["data"]["URL"].is_string()) {
    return Error::New("feishu event stream endpoint: " +
                      feishuCodeError(IntOf(v, "code"), v.contains("msg") && v["msg"].is_string() ? v["msg"].get<std::string>() : ""));
  }
  const std::string url = v["data"]["URL"].get<std::string>();
  // Without a ClientConfig the lookup gives null, IntOf gives 0, and the 120 s default stands.
  std::chrono::seconds ping = StreamPingInterval(v["data"]["ClientConfig"], std::chrono::seconds(120));
  int32_t service = 0;
  // stol throws on an empty or non-numeric value; the connection then goes on with service 0.
  try {
    service = static_cast<int32_t>(std::stol(QueryValue(url, "service_id")));
  } catch (...) {
    service = 0;
  }

  // Already due, so the first tick sends a ping without waiting for a whole interval.
  auto next_ping = Clock::now();
  std::map<std::string, splitPayload> parts;  // split payloads by message id
  size_t split_bytes = 0;                     // what `parts` holds
  SocketHandlers h;
  h.OnOpen = [] { log::Info(kLog, "feishu sdk websocket connected", {{"platform", "feishu"}}); };
  h.OnTick = [&]() -> std::vector<std::string> {
    // Ticks only poll the due time. `ping` is read when a ping goes out, so an interval changed by
    // a pong takes effect after the next ping, not for the one already scheduled.
    if (Clock::now() < next_ping) return {};
    next_ping = Clock::now() + ping;
    Frame f;
    f.Service = service;
    f.Method = kFrameControl;
    f.SetHeader("type", "ping");
    return {EncodeFrame(f)};
  };
  h.OnMessage = [&](const std::string& bytes) -> std::vector<std::string> {
    Result<Frame> got = DecodeFrame(bytes);
    // An undecodable frame is logged and skipped; the connection stays open.
    if (!got.ok()) {
      log::Error(kLog, "feishu sdk websocket error", {{"platform", "feishu"}, {"err", got.error().Text()}});
      return {};
    }
    Frame& f = *got;
    if (f.Method == kFrameControl) {
      // A pong may carry a new client config. A payload that does not parse leaves the interval as
      // it is.
      if (f.Header("type") == "pong" && !f.Payload.empty()) {
        Result<Json> conf = json::ParsePeer(f.Payload, kMaxAnswer);
        if (conf.ok()) ping = StreamPingInterval(*conf, ping);
      }
      return {};
    }
    if (f.Method != kFrameData) return {};
    std::string payload = f.Payload;
    // Frames without these headers count as a whole message: one part, number zero.
    int64_t sum = 1, seq = 0;
    try {
      if (!f.Header("sum").empty()) sum = std::stoll(f.Header("sum"));
      if (!f.Header("seq").empty()) seq = std::stoll(f.Header("seq"));
    } catch (...) {
      return {};
    }
    if (sum > 1) {
      const auto now = Clock::now();
      // The one way out of `parts`: it takes the entry's bytes off the shared total before
      // erasing, so the two stay in step. It returns the next iterator, which the sweep below
      // needs.
      auto drop = [&](std::map<std::string, splitPayload>::iterator it) {
        split_bytes -= it->second.bytes;
        return parts.erase(it);
      };
      // Stale entries are swept only when another split frame arrives, and before the limits are
      // checked, so they do not take up room a new message could use.
      for (auto it = parts.begin(); it != parts.end();) it = now - it->second.started > kSplitTimeout ? drop(it) : std::next(it);
      // `seq` counts from zero: with sum 3, parts 0 to 2 pass and 3 is ignored. This bound also
      // protects the indexing below.
      if (sum > static_cast<int64_t>(kMaxParts) || seq < 0 || seq >= sum) return {};
      const std::string id = f.Header("message_id");
      auto it = parts.find(id);
      if (it == parts.end()) {
        if (parts.size() >= kMaxParts) return {};
        it = parts.emplace(id, splitPayload{.parts = std::vector<std::string>(static_cast<size_t>(sum)), .started = now}).first;
      }
      splitPayload& slot = it->second;
      // Later parts must claim the same total as the one that opened the entry, or `seq` could
      // point past its vector.
      if (slot.parts.size() != static_cast<size_t>(sum)) return {};
      // A repeated part replaces the earlier one, so its old size is subtracted first. With 100
      // bytes held, a 40-byte part resent as 50 bytes gives 110, not 150.
      const size_t old = slot.parts[static_cast<size_t>(seq)].size();
      // Too big for one event, or for all that waits: the message is given up.
      if (slot.bytes - old + payload.size() > kMaxWebhookBody || split_bytes - old + payload.size() > kMaxSplitBytes) {
        log::Warn(kLog, "feishu split event dropped: too large", {{"platform", "feishu"}});
        drop(it);
        return {};
      }
      slot.bytes = slot.bytes - old + payload.size();
      split_bytes = split_bytes - old + payload.size();
      slot.parts[static_cast<size_t>(seq)] = std::move(payload);
      // Any empty slot means the message is still incomplete; nothing is answered until the last
      // part is in.
      for (const std::string& p : slot.parts) {
        if (p.empty()) return {};
      }
      // The string was moved from, so its content is unspecified until cleared. The parts are
      // joined before drop(), which destroys them.
      payload.clear();
      for (const std::string& p : slot.parts) payload += p;
      drop(it);
    }
    const auto started = Clock::now();
    Json answer = handleStreamEvent(ctx, f.Header("type"), payload);
    // The HTTP-like code is 200 whatever the event was; a null answer gives empty data, anything
    // else travels as base64 of its JSON.
    Json reply = {{"code", 200}, {"headers", Json::object()}, {"data", answer.is_null() ? "" : Base64(answer.dump())}};
    // The received frame is reused for the reply, so the headers it came with go back along with
    // the new payload. For a split message that is the frame that completed it.
    f.Payload = reply.dump();
    f.SetHeader("biz_rt",
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    return {EncodeFrame(f)};
  };
  SocketOptions o{.URL = url, .CAFile = endpoints_.CAFile, .Proxy = opts_.Proxy, .Silence = StreamSilence(ping)};
  Status ended = RunSocket(ctx, o, h);
  // A cancelled context is a normal stop: it is neither logged as an error nor passed on as one.
  if (ctx.Done()) return Ok();
  if (!ended.ok()) log::Error(kLog, "feishu sdk websocket error", {{"platform", "feishu"}, {"err", ended.error().Text()}});
  return ended;
}

void adapter::tellNotTaken(const Context& ctx, const InboundMessage& m) {
  OutboundMessage out;
  out.ChatID = m.ChatID;
  out.ChatType = m.ChatType;
  out.Text = std::string(kNotTakenText);
  out.ReplyToMsgID = m.MessageID;
  // This runs inside the socket's message handler, so a slow send would hold up reading and pings;
  // five seconds bounds the wait.
  auto [bounded, done] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  if (Result<SendResult> r = Send(bounded, out); !r.ok()) {
    log::Warn(kLog, "queue-full notice failed", {{"platform", "feishu"}, {"err", r.error().Text()}});
  }
  done();
}

Json adapter::handleStreamEvent(const Context& ctx, const std::string& type, const std::string& payload) {
  Result<Json> v = json::ParsePeer(payload, kMaxWebhookBody);
  // Falls back to an empty object, and each lookup checks contains() first, because operator[] on
  // a const Json must not be given a missing key.
  const Json header = v.ok() && v->is_object() && v->contains("header") ? (*v)["header"] : Json::object();
  const std::string event_type = header.is_object() && header.contains("event_type") && header["event_type"].is_string()
                                     ? header["event_type"].get<std::string>()
                                     : "";
  if (type == "card" || event_type == "card.action.trigger") {
    // The outer optional is empty when the payload is refused. An empty inner one means a valid
    // press with nothing to queue, which still gets the success toast.
    if (std::optional<std::optional<InboundMessage>> card = inbound_.cardAction(payload)) {
      if (*card && !queueCard(std::move(**card))) {
        // Not taken: said so, and a second press counts as new.
        inbound_.forget(header.contains("event_id") && header["event_id"].is_string() ? header["event_id"].get<std::string>() : "");
        return {{"toast", {{"type", "warning"}, {"content", std::string(kCardBusy)}}}};
      }
      return {{"toast", {{"type", "success"}, {"content", std::string(kCardAccepted)}}}};
    }
    log::Warn(kLog, "feishu card action ignored", {{"platform", "feishu"}, {"reason", "invalid_payload"}});
    return {{"toast", {{"type", "warning"}, {"content", std::string(kCardRefused)}}}};
  }
  if (!v.ok() || event_type != "im.message.receive_v1") return Json();
  const std::string event_id = header.contains("event_id") && header["event_id"].is_string() ? header["event_id"].get<std::string>() : "";
  if (std::optional<InboundMessage> m = inbound_.streamMessage(v->contains("event") ? (*v)["event"] : Json(), event_id)) {
    // queue() receives the message by move, and the notice still needs its chat and message ids if
    // it is refused.
    const InboundMessage copy = *m;
    if (!queue(std::move(*m))) {
      // Dropping the id lets the same event be taken as new if it comes again.
      inbound_.forget(event_id);
      tellNotTaken(ctx, copy);
    }
  }
  return Json();
}

}  // namespace vusk::bot::feishu
