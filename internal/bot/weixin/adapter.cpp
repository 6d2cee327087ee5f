/*
 * Runs one bot account as a polling task beside calls made from other threads. The task loops
 * through getUpdates, which queues the entries of "msgs" itself and hands back those of "updates"
 * for handleUpdate; both routes share one memory of seen ids and end in queue. Replies, typing
 * signs and polls all go out through post, which builds the headers and parses the answer. The two
 * sides share the context tokens under mu_: incoming messages store them, replies read them, and a
 * refused reply drops its own. Start loads the token file before the task runs, and destruction
 * cancels and joins the task before the members go.
 */
#include "internal/bot/weixin/adapter.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/adapter_run.h"
#include "internal/bot/recent_ids.h"
#include "internal/bot/session_key.h"
#include "internal/config/stored_env.h"
#include "internal/fileutil/atomic.h"
#include "internal/netclient/http_client.h"

namespace vusk::bot::weixin {
namespace {

constexpr std::string_view kLog = "weixin";
constexpr std::string_view kChannelVersion = "2.2.0";
// A send or typing request never waits longer than this.
constexpr std::chrono::seconds kRequestTimeout{15};
// Quiet polls are logged at most this often. With polls of 35 s and a pause of 0.5 s, eight rounds
// make 284 s and nine make 319.5 s, so about every ninth empty poll leaves a line.
constexpr std::chrono::seconds kHeartbeatEvery{300};
// The longest long-poll time a server may name (it names about 35 s).
constexpr std::chrono::milliseconds kMaxLongPoll{std::chrono::minutes(5)};
// Message ids remembered against a second delivery.
constexpr size_t kMaxSeenIDs = 4096;

// An unset variable, an empty one and a blank name all give "", so token() has a single test for
// "look elsewhere". The name is trimmed before the lookup, but the value is returned as it stands.
std::string EnvValue(const std::string& name) {
  if (TrimSpace(name).empty()) return "";
  std::optional<std::string> v = config::envValue(std::string(TrimSpace(name)));
  return v ? *v : "";
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted, so "你好", six bytes
  // long, counts as 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reads a peer's number without ever failing: a missing key, a string or a null gives 0, which the
// callers take as "not named" or "no error". Values too large are held at INT64_MAX and fractions
// are cut, so 1.9 gives 1, 9.3e18 gives INT64_MAX and -9.3e18 gives 0.
int64_t IntField(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // An unsigned value above INT64_MAX would turn negative in the conversion, so it is capped
  // first.
  if (!it->is_number_float()) return it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
  const double d = it->get<double>();
  // Out of range (or not a number) the conversion would be undefined.
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : 0;
  return static_cast<int64_t>(d);
}

std::string StrField(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives a reference into obj, or to a shared null when the key is missing or obj is no object.
// That lets calls be nested, as in Member(Member(u, "message"), "message_id"), with no check
// between them. The result lives only as long as obj, so obj must not be a temporary.
const Json& Member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The refusal fields of an answer: ok when both are 0.
struct Refusal {
  int64_t ret = 0, errcode = 0;
  std::string errmsg;
  bool refused() const { return ret != 0 || errcode != 0; }
  std::string Text(std::string_view op) const {
    return std::string(op) + " error ret=" + std::to_string(ret) + " errcode=" + std::to_string(errcode) + ": " + errmsg;
  }
};
// An answer that leaves out ret and errcode reads as 0 and 0 and so counts as accepted; one that
// sets either of them is refused.
Refusal RefusalOf(const Json& v) { return {IntField(v, "ret"), IntField(v, "errcode"), StrField(v, "errmsg")}; }

class adapter : public Adapter, public std::enable_shared_from_this<adapter> {
 public:
  adapter(config::WeixinBotConfig cfg, Options options)
      : cfg_(std::move(cfg)), opts_(std::move(options)),
        endpoints_(opts_.Endpoints ? *opts_.Endpoints : DefaultEndpoints()) {
    // A constructor has no way to return an error, so a client that cannot be built leaves http_
    // null and its error in httpErr_, which post returns on each request.
    Result<std::shared_ptr<netclient::HttpClient>> client =
        netclient::NewHTTPClient(opts_.Proxy, {.DialTimeout = std::chrono::seconds(10), .CAFile = endpoints_.CAFile});
    if (client.ok()) {
      http_ = *client;
    } else {
      httpErr_ = client.error();
    }
  }
  // The polling task holds a plain pointer to this object, so it has to be cancelled and then
  // joined here. Cancelling first ends its sleeps and its wait for queue room; joining alone could
  // wait for ever.
  ~adapter() override {
    (void)Stop();
    run_.Join();
  }

  std::shared_ptr<Channel<InboundMessage>> Messages() override { return run_.Messages(); }
  std::string Name() const override { return "weixin"; }
  std::string Platform() const override { return std::string(kWeixin); }

  Status Start(const Context& ctx) override {
    const Context run = run_.Begin(ctx);
    // Loading replaces the whole table, so it has to come before the task is launched; later it
    // would wipe tokens learnt from the first messages.
    loadContextTokens();
    // A missing token is reported to the caller here instead of as a failed poll every few
    // seconds. The run begun above is cancelled again, and no task has been launched yet.
    if (!token()) {
      run_.Cancel();
      return tokenMissingError();
    }
    log::Info(kLog, "weixin polling started", {{"platform", "weixin"}, {"account", hashID(accountID())}, {"api_base", apiBase()}});
    run_.Launch([this, run] { pollLoop(run); });
    return Ok();
  }

  // Only asks the task to end and returns at once; the destructor is what waits for it.
  Status Stop() override {
    run_.Cancel();
    return Ok();
  }

  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override {
    return sendMessage(ctx, msg.ChatID, msg.Text);
  }

  Status SendTyping(const Context& ctx, const std::string& chat_id) override {
    const std::optional<std::string> tok = token();
    if (!tok) return tokenMissingError();
    Json body = {{"ilink_user_id", chat_id}, {"status", 1}};
    // The context token is added only when one is known. Unlike sendMessage, a refusal here is
    // returned at once and leaves the stored token alone.
    if (std::string ct = contextToken(chat_id); !ct.empty()) body["context_token"] = ct;
    Json resp = VUSK_TRY(post(ctx, "/ilink/bot/sendtyping", std::move(body), *tok, std::nullopt));
    if (Refusal r = RefusalOf(resp); r.refused()) return Error::New(r.Text("sendtyping"));
    return Ok();
  }

  // No token file: the one-shot send of a connection test.
  void skipTokenFile() { useTokenFile_ = false; }

  // Sends the text and returns the platform's message id. The loop makes a second pass only when a
  // refused request carried a context token: that token is dropped, so the next pass normally
  // sends none, and a refusal without one is final. Transport errors leave through VUSK_TRY and
  // are not repeated, as the message may have arrived already.
  Result<SendResult> sendMessage(const Context& ctx, const std::string& chat_id, const std::string& text) {
    for (;;) {
      // Token, context token and client_id are made anew on each pass, so the repeated request
      // does not reuse the first one's client_id.
      const std::optional<std::string> tok = token();
      if (!tok) return tokenMissingError().error();
      const std::string ct = contextToken(chat_id);
      Json msg = {{"from_user_id", ""},
                  {"to_user_id", chat_id},
                  {"client_id", "vusk-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count())},
                  {"message_type", 2},
                  {"message_state", 2},
                  {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
      if (!ct.empty()) msg["context_token"] = ct;
      Json resp = VUSK_TRY(post(ctx, "/ilink/bot/sendmessage", {{"msg", msg}}, *tok, std::nullopt));
      const Refusal r = RefusalOf(resp);
      if (r.refused() && !ct.empty()) {
        // A stale token is refused; the platform takes the reply without one.
        setContextToken(chat_id, "");
        continue;
      }
      if (r.refused()) return Error::New(r.Text("sendmessage"));
      // The id may come as a number or a string: 99 gives "99", and a missing one gives "". An id
      // of another kind makes the call fail although the platform has taken the message.
      Result<std::string> id = ilinkString(Member(resp, "message_id"));
      if (!id.ok()) return id.error();
      return SendResult{*id};
    }
  }

 private:
  // The name "default" stands in for a blank id in the account lookup, the token file's name and
  // the test for the bot's own messages.
  std::string accountID() const { return cfg_.AccountID.empty() ? "default" : cfg_.AccountID; }

  // Tries the variable, then the saved account of this id, then any saved account. It reads them
  // on each call and caches nothing.
  std::optional<std::string> token() const {
    if (std::string v = EnvValue(cfg_.TokenEnv); !v.empty()) return v;
    if (Result<SavedAccount> a = loadSavedAccount(accountID()); a.ok() && !a->Token.empty()) return a->Token;
    // A configured id is binding: without a saved account of that name the answer is "no token",
    // never another account's token, which would make the bot speak as someone else.
    if (!cfg_.AccountID.empty()) return std::nullopt;
    if (Result<SavedAccount> a = loadAnySavedAccount(); a.ok() && !a->Token.empty()) return a->Token;
    return std::nullopt;
  }

  Status tokenMissingError() const {
    const std::string env(TrimSpace(cfg_.TokenEnv));
    if (!env.empty()) return Error::New(env + " not set and no saved weixin account is available");
    return Error::New("weixin token is not configured and no saved weixin account is available");
  }

  std::string apiBase() const {
    if (!cfg_.APIBase.empty()) return cfg_.APIBase;
    if (Result<SavedAccount> a = loadSavedAccount(accountID()); a.ok()) {
      std::string base = a->BaseURL;
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) return base;
    }
    return endpoints_.Origin;
  }

  // One POST of the iLink bot API; the answer parsed as a JSON object. `read_deadline` bounds the
  // whole exchange (the long poll's), else kRequestTimeout.
  Result<Json> post(const Context& ctx, const std::string& path, Json body, const std::string& tok,
                    std::optional<std::chrono::milliseconds> read_deadline) {
    if (!http_) return httpErr_.ok() ? Error::New("weixin: no http client") : httpErr_.error();
    // The body is taken by value so that this field can be added to every request without touching
    // the caller's object. It has to go in before the text is written, since Content-Length is
    // measured on that text.
    body["base_info"] = {{"channel_version", std::string(kChannelVersion)}};
    const std::string text = VUSK_TRY(json::Write(body));
    netclient::HttpRequest req{.Method = "POST", .URL = apiBase() + path,
                               .Headers = {{"Content-Type", "application/json"},
                                           {"AuthorizationType", "ilink_bot_token"},
                                           {"Authorization", "Bearer " + tok},
                                           {"Content-Length", std::to_string(text.size())},
                                           {"X-WECHAT-UIN", randomWechatUIN()},
                                           {"iLink-App-Id", std::string(kILinkAppID)},
                                           {"iLink-App-ClientVersion", std::string(kILinkClientVersion)}},
                               .Body = text};
    // Polls pass their own limit; sends and typing signs fall back to kRequestTimeout.
    const std::chrono::milliseconds limit = read_deadline.value_or(kRequestTimeout);
    auto [bounded, done] = Context::WithTimeout(ctx, limit);
    Result<std::unique_ptr<netclient::HttpResponse>> resp = http_->Do(bounded, req);
    if (!resp.ok()) {
      // done() ends the timeout context, so both this early return and the normal path below have
      // to call it.
      done();
      return resp.error();
    }
    Result<std::string> got = netclient::ReadAll(**resp, kMaxBody, false, Clock::now() + limit);
    (*resp)->Close();
    done();
    if (!got.ok()) return got.error();
    Json v = VUSK_TRY(json::ParsePeer(netclient::WithoutKeys(std::move(*got), req), kMaxBody));
    // IntField reads 0 from anything that is no object, so a bare array or string would look like
    // an accepted answer without this test.
    if (!v.is_object()) return Error::New("weixin: answer is not a JSON object");
    return v;
  }

  // The body of the polling task; it ends when a sleep is cut short or the context is done. By the
  // time getUpdates returns, the messages of "msgs" are already queued, and only the "updates"
  // entries are left to handle here.
  void pollLoop(const Context& ctx) {
    if (!SleepCtx(ctx, opts_.Pacing.FirstPoll)) return;
    while (!ctx.Done()) {
      Result<Json> updates = getUpdates(ctx);
      // Checked before the result, so that a poll broken off by Stop is not logged as a failure.
      if (ctx.Done()) return;
      if (!updates.ok()) {
        log::Error(kLog, "getupdates failed", {{"platform", "weixin"}, {"err", updates.error().Text()}});
        // The cursor moves only on an accepted answer, so the next try asks for the same messages
        // again.
        if (!SleepCtx(ctx, opts_.Pacing.AfterFailure)) return;
        continue;
      }
      // A server that answers at once with updates that are no messages is paused for as one
      // that answers empty: the loop never spins against it.
      bool any_message = false;
      if (updates->is_array()) {
        // handleUpdate stands on the left so that it runs for every entry; the other way round, ||
        // would skip all updates after the first message.
        for (const Json& u : *updates) any_message = handleUpdate(ctx, u) || any_message;
      }
      if (!any_message && !SleepCtx(ctx, opts_.Pacing.AfterEmpty)) return;
    }
  }

  // One long poll; the "updates" list of the answer.
  Result<Json> getUpdates(const Context& ctx) {
    const std::optional<std::string> tok = token();
    if (!tok) return tokenMissingError().error();
    std::string cursor;
    std::chrono::milliseconds deadline = opts_.Pacing.UnknownPollDeadline;
    {
      // Cursor and deadline are copied out under the lock, which is released before the request,
      // because a long poll may last minutes and sends need mu_ for their tokens. A server time of
      // 35000 ms with the default margin of 10000 ms gives a deadline of 45 s.
      std::lock_guard lock(mu_);
      cursor = syncBuf_;
      if (pollTimeout_ > std::chrono::milliseconds::zero()) deadline = pollTimeout_ + opts_.Pacing.PollMargin;
    }
    Json resp = VUSK_TRY(post(ctx, "/ilink/bot/getupdates", {{"get_updates_buf", cursor}}, *tok, deadline));
    // A refusal leaves before the cursor and the poll time are taken over, so neither changes.
    if (Refusal r = RefusalOf(resp); r.refused()) return Error::New(r.Text("getupdates"));
    // An entry whose id cannot be read is passed over, not the whole answer: failing the poll
    // would keep the cursor where it is, and the same answer would come back for ever with
    // every later message of every chat behind it.
    std::vector<Json> msgs;
    const Json& list = Member(resp, "msgs");
    if (list.is_array()) {
      for (const Json& m : list) {
        if (readableEntry(Member(m, "message_id"), "message")) msgs.push_back(m);
      }
    }
    Json updates = Json::array();
    if (Member(resp, "updates").is_array()) {
      for (const Json& u : Member(resp, "updates")) {
        if (readableEntry(Member(Member(u, "message"), "message_id"), "update")) updates.push_back(u);
      }
    }
    // Logs once per adapter, at the first accepted poll, which shows that token and address work.
    std::call_once(readyOnce_, [&] {
      log::Info(kLog, "weixin getupdates ready", {{"platform", "weixin"}, {"account", hashID(accountID())}, {"api_base", apiBase()}});
    });
    const int64_t timeout_ms = IntField(resp, "longpolling_timeout_ms");
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      // Polls that bring something are logged each time, empty ones only for the first poll and
      // then once per kHeartbeatEvery.
      if (!updates.empty() || !msgs.empty() || !logged_ || now - lastPollLog_ >= kHeartbeatEvery) {
        logged_ = true;
        lastPollLog_ = now;
        log::Info(kLog, "weixin getupdates heartbeat",
                  {{"platform", "weixin"}, {"updates", std::to_string(updates.size())}, {"msgs", std::to_string(msgs.size())},
                   {"has_more", Member(resp, "has_more").is_boolean() && Member(resp, "has_more").get<bool>() ? "true" : "false"},
                   {"timeout_ms", std::to_string(timeout_ms)}});
      }
      // An answer without a cursor keeps the old one; storing the empty string would make the next
      // poll start from the beginning.
      if (std::string buf = StrField(resp, "get_updates_buf"); !buf.empty()) syncBuf_ = buf;
      // The server's word, bounded: a time past any clock would overflow the read deadline
      // and time every later poll out at once; a very long one would let a stalled poll hang.
      if (timeout_ms > 0) pollTimeout_ = std::chrono::milliseconds(std::min<int64_t>(timeout_ms, kMaxLongPoll.count()));
    }
    // Runs after mu_ is released: storing a context token takes mu_ again, which would deadlock,
    // and queue may wait a long time for room.
    for (const Json& m : msgs) handleIlinkMessage(ctx, m);
    return updates;
  }

  // True for ids that ilinkString can turn into text, null and missing ones among them. The later
  // calls of value_or("") therefore never hide an error.
  bool readableEntry(const Json& id, std::string_view source) {
    Result<std::string> read = ilinkString(id);
    if (read.ok()) return true;
    log::Warn(kLog, "weixin message ignored",
              {{"platform", "weixin"}, {"reason", "unreadable_id"}, {"source", std::string(source)}, {"err", read.error().Text()}});
    return false;
  }

  // Filters one "msgs" entry, stores its context token and queues it. The id is noted as seen
  // before the other tests, so a message that is ignored once stays ignored when it is delivered
  // again.
  void handleIlinkMessage(const Context& ctx, const Json& m) {
    const std::string from = StrField(m, "from_user_id");
    const std::string message_id = ilinkString(Member(m, "message_id")).value_or("");
    if (seen_.Repeated(message_id)) {
      log::Info(kLog, "weixin message ignored", {{"platform", "weixin"}, {"reason", "duplicate"}, {"message", hashID(message_id)}});
      return;
    }
    // Without the test against the account's own id, the bot would answer its own messages in a
    // loop.
    if (from.empty() || from == accountID()) {
      log::Info(kLog, "weixin message ignored", {{"platform", "weixin"}, {"reason", "self_or_missing_sender"},
                                                 {"from", hashID(from)}, {"message", hashID(message_id)}});
      return;
    }
    const std::string text = extractIlinkText(Member(m, "item_list"));
    if (text.empty()) {
      log::Info(kLog, "weixin message ignored", {{"platform", "weixin"}, {"reason", "empty_text"},
                                                 {"from", hashID(from)}, {"message", hashID(message_id)}});
      return;
    }
    const ChatGuess chat = guessIlinkChat(m, accountID());
    // Stored before the message is queued, so that a reply made the moment the message is received
    // already carries the token.
    if (std::string ct = StrField(m, "context_token"); !ct.empty()) setContextToken(chat.ChatID, ct);
    InboundMessage in;
    in.Platform = std::string(kWeixin);
    in.ChatType = chat.ChatType;
    in.ChatID = chat.ChatID;
    in.UserID = from;
    in.UserName = from;
    in.Text = text;
    in.MessageID = message_id;
    queue(ctx, std::move(in), "message");
  }

  // Whether the update was a message.
  bool handleUpdate(const Context& ctx, const Json& u) {
    const std::string type = StrField(u, "update_type");
    if (type != "message") {
      log::Info(kLog, "weixin update ignored", {{"platform", "weixin"}, {"reason", "non_message"}, {"update_type", type}});
      return false;
    }
    const Json& m = Member(u, "message");
    if (const std::string id = ilinkString(Member(m, "message_id")).value_or(""); seen_.Repeated(id)) {
      log::Info(kLog, "weixin update ignored", {{"platform", "weixin"}, {"reason", "duplicate"}, {"message", hashID(id)}});
      // A duplicate still counts as a message, so the poll loop goes on without the pause for
      // empty answers.
      return true;
    }
    InboundMessage in;
    in.Platform = std::string(kWeixin);
    in.ChatType = StrField(m, "chat_type") == "group" ? std::string(kChatGroup) : std::string(kChatDM);
    in.ChatID = StrField(m, "chat_id");
    in.UserID = StrField(Member(m, "from"), "user_id");
    in.UserName = StrField(Member(m, "from"), "user_name");
    in.Text = StrField(m, "text");
    in.MessageID = ilinkString(Member(m, "message_id")).value_or("");
    queue(ctx, std::move(in), "update");
    return true;
  }

  // Waits for room: the platform has moved its cursor past the message, so a message given up
  // here would be lost without a word. Polling pauses meanwhile; only the adapter's end stops
  // the wait.
  void queue(const Context& ctx, InboundMessage in, std::string_view source) {
    std::shared_ptr<Channel<InboundMessage>> q = Messages();
    // The log values are taken before the message is moved into the channel. Ids are logged as
    // hashes, and of the text only its length.
    const std::string chat_type = in.ChatType, chat = hashID(in.ChatID), user = hashID(in.UserID),
                      message = hashID(in.MessageID), chars = std::to_string(RuneCount(in.Text));
    if (q && q->Send(std::move(in), ctx)) {
      log::Info(kLog, "weixin inbound queued", {{"platform", "weixin"}, {"source", std::string(source)}, {"chat_type", chat_type},
                                                {"chat", chat}, {"user", user}, {"message", message}, {"text_chars", chars}});
    } else {
      log::Warn(kLog, "weixin message not handed over: the adapter stopped", {{"platform", "weixin"}, {"source", std::string(source)}});
    }
  }

  std::string contextToken(const std::string& chat_id) {
    std::lock_guard lock(mu_);
    auto it = contextTokens_.find(chat_id);
    return it == contextTokens_.end() ? "" : it->second;
  }

  // Stores a chat's token, or forgets it when tok is empty, and then rewrites the file.
  // saveContextTokens takes mu_ itself, so the inner scope has to release it first.
  void setContextToken(const std::string& chat_id, const std::string& tok) {
    {
      std::lock_guard lock(mu_);
      auto it = contextTokens_.find(chat_id);
      // Nothing changed means no file write: an empty token for an unknown chat, or the very token
      // already held. Most chats repeat their token, so this spares a write per message.
      if (tok.empty() ? it == contextTokens_.end() : it != contextTokens_.end() && it->second == tok) return;
      if (tok.empty()) {
        contextTokens_.erase(it);
      } else if (it != contextTokens_.end()) {
        it->second = tok;
      } else {
        // Every sender brings a token, strangers too (the allowlist comes later): the table,
        // and the file rewritten with it, keep the chats heard from last.
        contextTokens_[chat_id] = tok;
        tokenOrder_.push_back(chat_id);
        // A limit of 0 counts as 1. Names whose token is already gone erase nothing, and the loop
        // moves on to the next one.
        while (contextTokens_.size() > std::max<size_t>(opts_.MaxContextTokens, 1) && !tokenOrder_.empty()) {
          contextTokens_.erase(tokenOrder_.front());
          tokenOrder_.pop_front();
        }
        if (tokenOrder_.size() > 2 * std::max<size_t>(opts_.MaxContextTokens, 1)) {  // names of forgotten chats piled up
          std::erase_if(tokenOrder_, [&](const std::string& c) { return !contextTokens_.contains(c); });
        }
      }
    }
    saveContextTokens();
  }

  // Fills the table from the file at start. A file that cannot be read leaves the table empty
  // without a log line, since a first run has none; one that holds something else than an object
  // is logged and ignored. Entries that are no strings are skipped.
  void loadContextTokens() {
    const std::string path = useTokenFile_ ? tokenStorePath(accountID()) : "";
    if (path.empty()) return;
    Result<std::string> read = readPrivateFile(path, kMaxBody);
    if (!read.ok()) return;
    const std::string& text = *read;
    Result<Json> v = json::ParsePeer(text, kMaxBody);
    std::map<std::string, std::string> table;
    if (v.ok() && v->is_object()) {
      for (const auto& [k, val] : v->items()) {
        if (val.is_string()) table[k] = val.get<std::string>();
      }
    } else if (!v.ok() || !v->is_null()) {
      log::Warn(kLog, "failed to load weixin context tokens",
                {{"platform", "weixin"}, {"err", v.ok() ? "not a JSON object" : v.error().Text()}});
      return;
    }
    std::lock_guard lock(mu_);
    contextTokens_ = std::move(table);
    tokenOrder_.clear();
    // The file records no ages, so loaded chats are queued in the order of their ids, the map's
    // order.
    for (const auto& [chat, tok] : contextTokens_) tokenOrder_.push_back(chat);
  }

  void saveContextTokens() {
    const std::string path = useTokenFile_ ? tokenStorePath(accountID()) : "";
    if (path.empty()) return;
    // saveMu_ is taken before the table is copied and held until the file is written. Were the
    // copy made first, a slower writer could put an older table over a newer one. The lock order
    // is saveMu_, then mu_, and mu_ is not held during disk work.
    std::lock_guard save(saveMu_);
    if (Status made = ensureAccountDir(); !made.ok()) {
      log::Warn(kLog, "failed to create weixin token dir", {{"platform", "weixin"}, {"err", made.error().Text()}});
      return;
    }
    Json table = Json::object();
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : contextTokens_) table[k] = v;
    }
    if (Status st = fileutil::AtomicWriteFile(path, table.dump(2), 0600); !st.ok()) {
      log::Warn(kLog, "failed to save weixin context tokens", {{"platform", "weixin"}, {"err", st.error().Text()}});
    }
  }

  config::WeixinBotConfig cfg_;
  Options opts_;
  Endpoints endpoints_;
  std::shared_ptr<netclient::HttpClient> http_;
  // Meaningful only while http_ is null.
  Status httpErr_;
  bool useTokenFile_ = true;

  std::mutex mu_;  // guards contextTokens_, syncBuf_, pollTimeout_, lastPollLog_, logged_
  std::map<std::string, std::string> contextTokens_;
  std::deque<std::string> tokenOrder_;  // the table's chats, oldest first (may name dropped ones)
  std::string syncBuf_;
  std::chrono::milliseconds pollTimeout_{0};
  Clock::time_point lastPollLog_{};
  bool logged_ = false;
  // A message the platform delivers again runs no second turn.
  RecentIDs seen_{kMaxSeenIDs};
  std::once_flag readyOnce_;
  std::mutex saveMu_;  // serialises writes of the token file

  AdapterRun run_;  // last: its task uses the members above until it is joined
};

}  // namespace

std::shared_ptr<Adapter> New(const config::WeixinBotConfig& cfg, Options options) {
  return std::make_shared<adapter>(cfg, std::move(options));
}

Result<SendResult> SendText(const Context& ctx, const config::WeixinBotConfig& cfg, const std::string& chat_id,
                            const std::string& text, Options options) {
  // Start is never called, so no task runs and the context tokens stay empty. sendMessage
  // therefore makes a single pass, and a refusal comes back as the error.
  adapter once(cfg, std::move(options));
  once.skipTokenFile();
  return once.sendMessage(ctx, chat_id, text);
}

Result<std::string> ilinkString(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // dump writes the number as JSON does, so 12345 gives "12345". Booleans, arrays and objects are
  // errors.
  if (v.is_number()) return v.dump();
  return Error::New("ilink string: expected string or number, got " + v.dump());
}

std::string extractIlinkText(const Json& items) {
  std::vector<std::string> parts;
  if (items.is_array()) {
    for (const Json& item : items) {
      // Items of other types are passed over, so a message with nothing but those gives "" and is
      // ignored by the caller, as is one of blanks only.
      if (IntField(item, "type") != 1) continue;
      std::string t = StrField(Member(item, "text_item"), "text");
      if (!t.empty()) parts.push_back(std::move(t));
    }
  }
  return std::string(TrimSpace(Join(parts, "\n")));
}

// Room ids decide first, room_id before chat_room_id, with empty ones skipped. Failing those, a
// message of msg_type 1 addressed to someone other than the account counts as a group named by its
// addressee. All else is a direct chat, whose id is the sender, so that a reply goes back to them.
ChatGuess guessIlinkChat(const Json& m, std::string_view account_id) {
  for (const char* key : {"room_id", "chat_room_id"}) {
    if (std::string id = StrField(m, key); !id.empty()) return {std::string(kChatGroup), id};
  }
  const std::string to = StrField(m, "to_user_id");
  if (!to.empty() && to != account_id && IntField(m, "msg_type") == 1) return {std::string(kChatGroup), to};
  return {std::string(kChatDM), StrField(m, "from_user_id")};
}

std::string randomWechatUIN() {
  unsigned char b[4];
  std::string decimal;
  if (RAND_bytes(b, sizeof b) == 1) {
    const uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    decimal = std::to_string(n);
  } else {
    // If the random source fails, the clock's nanoseconds serve instead, so the header is never
    // empty.
    decimal = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // extra byte. Ten digits need 4 * 4 + 1 = 17 bytes; the resize below then drops the NUL.
  std::string out(4 * ((decimal.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(decimal.data()), static_cast<int>(decimal.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An empty result means "keep the tokens in memory only" to both the loader and the saver. The id
// becomes part of a file name, so one that is no single path component gets no path.
std::string tokenStorePath(const std::string& account_id) {
  const std::string dir = weixinAccountDir();
  if (dir.empty() || !singleComponent(account_id)) return "";
  return dir + "/" + account_id + ".context-tokens.json";
}

}  // namespace vusk::bot::weixin
