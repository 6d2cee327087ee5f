// Sending through the QQ REST API: the Markdown fence that wraps a whole reply stripped, long
// replies cut into chunks of at most 1500 bytes at natural breaks, at most five passive replies
// per incoming message, Markdown (or buttons) first and plain text once Markdown failed.
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/qq/adapter_impl.h"

namespace vusk::bot::qq {
namespace {

using Json = nlohmann::ordered_json;

std::string_view TrimChunkSpace(std::string_view s, bool leading) {
  const std::string_view ws = " \t\r\n";
  if (leading) {
    const size_t at = s.find_first_not_of(ws);
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
  }
  const size_t at = s.find_last_not_of(ws);
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
        c == ',' || c == ';' || c == '=' || c == ':' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' ||
        c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Json KeyboardJson(const InlineKeyboard& kb) {
  Json rows = Json::array();
  for (const InlineKeyboardRow& row : kb.Rows) {
    Json buttons = Json::array();
    for (const InlineKeyboardButton& b : row.Buttons) {
      buttons.push_back({{"id", std::string(TrimSpace(b.ID))},
                         {"render_data", {{"label", b.Label}, {"style", b.Style}}},
                         {"action", {{"type", 2}, {"data", b.CallbackID}}}});
    }
    rows.push_back({{"buttons", buttons}});
  }
  return {{"content", rows}};
}

}  // namespace

std::string normalizeQQMarkdownReply(std::string_view text) {
  static const RE2 fence(R"((?is)^```(?:markdown|md)\s*\r?\n([\s\S]*?)\r?\n```$)");
  const std::string_view trimmed = TrimSpace(text);
  std::string inside;
  if (RE2::FullMatch(trimmed, fence, &inside)) return inside;
  return std::string(text);
}

std::string fitUTF8Slice(std::string_view text, size_t max) {
  if (max == 0) return "";
  size_t end = 0;
  while (end < text.size()) {
    const size_t len = static_cast<size_t>(DecodeRune(text, end).second);
    if (end + len > max) break;
    end += len;
  }
  if (end == 0 && !text.empty()) end = static_cast<size_t>(DecodeRune(text, 0).second);
  return std::string(text.substr(0, end));
}

size_t pickNaturalSplit(std::string_view head) {
  if (head.empty()) return 0;
  for (std::string_view sep : {"\n\n", "\n", " "}) {
    const size_t at = head.rfind(sep);
    if (at != std::string_view::npos && at >= head.size() * 6 / 10) return at + sep.size();
  }
  return head.size();
}

std::vector<std::string> splitQQMessage(std::string_view text, size_t limit) {
  if (limit < 1) limit = qqMaxChunkBytes;
  std::vector<std::string> chunks;
  while (!text.empty()) {
    if (text.size() <= limit) {
      chunks.emplace_back(text);
      break;
    }
    const std::string head = fitUTF8Slice(text, limit);
    const size_t d = pickNaturalSplit(head);
    chunks.push_back(head.substr(0, d));
    text = TrimChunkSpace(text.substr(d), true);
  }
  return chunks;
}

std::string fitQQChunkWithSuffix(std::string_view chunk, std::string_view suffix, size_t limit) {
  if (limit == 0) limit = qqMaxChunkBytes;
  if (suffix.size() >= limit) return fitUTF8Slice(suffix, limit);
  const std::string cut = fitUTF8Slice(chunk, limit - suffix.size());
  const std::string_view kept = TrimChunkSpace(cut, false);
  if (kept.empty()) return std::string(TrimChunkSpace(fitUTF8Slice(suffix, limit), true));
  return std::string(kept) + std::string(suffix);
}

bool qqPassiveReply(const OutboundMessage& msg) {
  return !TrimSpace(msg.ReplyToMsgID).empty() && (msg.ChatType == kChatDM || msg.ChatType == kChatGroup);
}

std::vector<std::string> capQQReplyChunks(std::vector<std::string> chunks, size_t allowed) {
  if (chunks.size() <= allowed) return chunks;
  chunks.resize(allowed);
  if (!chunks.empty()) chunks.back() = fitQQChunkWithSuffix(chunks.back(), kTruncationNote, qqMaxChunkBytes);
  return chunks;
}

std::pair<std::vector<std::string>, bool> capQQPassiveReplyChunks(const OutboundMessage& msg,
                                                                  std::vector<std::string> chunks) {
  if (!qqPassiveReply(msg) || chunks.size() <= qqMaxPassiveReplyChunks) return {std::move(chunks), false};
  return {capQQReplyChunks(std::move(chunks), qqMaxPassiveReplyChunks), true};
}

bool refusesMarkdown(const Error& err) {
  if (!err.Has("qq.refused")) return false;
  const std::string text = ToLowerASCII(err.Text());
  return text.find("markdown") != std::string::npos || text.find("msg_type") != std::string::npos;
}

std::string qqSendURL(const std::string& base, const OutboundMessage& msg) {
  const std::string id = PathSegment(msg.ChatID);
  if (msg.ChatType == kChatGroup) return base + "/v2/groups/" + id + "/messages";
  if (msg.ChatType == kChatGuild || msg.ChatType == kChatThread) return base + "/v2/channels/" + id + "/messages";
  if (msg.ChatType == kChatDirect) return base + "/v2/dms/" + id + "/messages";
  return base + "/v2/users/" + id + "/messages";
}

int64_t adapter::nextMessageSeq(const std::string& reply_to) {
  if (TrimSpace(reply_to).empty()) return 0;
  std::lock_guard lock(sendMu_);
  if (nextOutboundMsgSeq_ <= 0) nextOutboundMsgSeq_ = 1;
  return nextOutboundMsgSeq_++;
}

size_t adapter::takePassiveReplies(const std::string& msg_id, size_t wanted) {
  std::lock_guard lock(sendMu_);
  // Bounded: the oldest incoming messages go, long past their reply window; the counts of recent
  // ones stay, or a reply could pass the platform's limit and be refused.
  auto [at, fresh] = passiveUsed_.try_emplace(msg_id, 0);
  if (fresh) {
    passiveOrder_.push_back(msg_id);
    while (passiveOrder_.size() > qqRepliesRemembered) {
      passiveUsed_.erase(passiveOrder_.front());
      passiveOrder_.pop_front();
    }
  }
  size_t& used = at->second;
  const size_t granted = std::min(wanted, qqMaxPassiveReplyChunks - std::min(used, qqMaxPassiveReplyChunks));
  used += granted;
  return granted;
}

Result<SendResult> adapter::sendMessagePayload(const Context& ctx, Json body, int64_t seq, const OutboundMessage& msg) {
  if (!msg.ReplyToMsgID.empty()) body["msg_id"] = msg.ReplyToMsgID;
  if (seq > 0) body["msg_seq"] = seq;
  const std::string payload = VUSK_TRY(json::Write(body));
  int status = 0;
  std::string text;
  for (int attempt = 1;; ++attempt) {
    const std::string token = VUSK_TRY(getAccessToken(ctx));
    netclient::HttpRequest req{.Method = "POST", .URL = qqSendURL(apiBaseURL(), msg),
                               .Headers = {{"Authorization", "QQBot " + token}, {"Content-Type", "application/json"},
                                           {"X-Union-Appid", appID()}},
                               .Body = payload};
    std::chrono::milliseconds retry_after{0};
    std::tie(status, text) = VUSK_TRY(request(ctx, req, &retry_after));
    if ((status != 429 && status < 500) || attempt == kSendAttempts) break;
    const std::chrono::milliseconds wait = SendRetryWait(retry_after);
    log::Warn(kLog, "qq send refused for now, trying again",
              {{"platform", "qq"}, {"status", std::to_string(status)}, {"wait_ms", std::to_string(wait.count())}});
    if (!SleepCtx(ctx, wait)) return Error::New("qq send: cancelled while waiting to retry");
  }
  if (status >= 400) return Error::New("qq api error " + std::to_string(status) + ": " + text, status == 429 || status >= 500 ? "" : "qq.refused");
  Result<Json> decoded = json::ParsePeer(text, 1 << 20);
  if (!decoded.ok()) return Error::Wrap("decode send response", decoded.error());
  return SendResult{decoded->is_object() && (*decoded)["id"].is_string() ? (*decoded)["id"].get<std::string>() : ""};
}

void adapter::noteInbound(const std::string& chat_id, const std::string& msg_id) {
  if (chat_id.empty() || msg_id.empty()) return;
  std::lock_guard lock(inboundMu_);
  // Bounded: the chat heard from longest ago goes; the others keep their latest message.
  if (latestInbound_.size() >= qqRepliesRemembered && !latestInbound_.contains(chat_id)) {
    latestInbound_.erase(std::min_element(latestInbound_.begin(), latestInbound_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    }));
  }
  latestInbound_[chat_id] = {msg_id, now_()};
}

std::string adapter::latestInbound(const std::string& chat_id) {
  std::lock_guard lock(inboundMu_);
  auto it = latestInbound_.find(chat_id);
  // Past the platform's reply window a reply to it is refused anyway.
  if (it == latestInbound_.end() || now_() - it->second.second > qqPassiveReplyWindow) return "";
  return it->second.first;
}

Result<SendResult> adapter::Send(const Context& ctx, const OutboundMessage& original) {
  OutboundMessage msg = original;
  std::vector<std::string> chunks = splitQQMessage(normalizeQQMarkdownReply(msg.Text), qqMaxChunkBytes);
  if (chunks.empty()) chunks.emplace_back();
  const size_t before = chunks.size();
  size_t granted = qqPassiveReply(msg) ? takePassiveReplies(msg.ReplyToMsgID, before) : before;
  if (qqPassiveReply(msg) && granted == 0) {
    // Its replies used up (prompts of a long turn): the chat's latest message has its own.
    if (std::string latest = latestInbound(msg.ChatID); !latest.empty() && latest != msg.ReplyToMsgID) {
      log::Info(kLog, "qq reply goes to the chat's latest message", {{"platform", "qq"}, {"chat_type", msg.ChatType}});
      msg.ReplyToMsgID = latest;
      granted = takePassiveReplies(latest, before);
    }
  }
  std::vector<std::string> capped = qqPassiveReply(msg) ? capQQReplyChunks(std::move(chunks), granted) : std::move(chunks);
  if (capped.empty()) {
    log::Warn(kLog, "qq passive replies used up", {{"platform", "qq"}, {"chat_type", msg.ChatType}});
    return Error::New("qq: the platform allows no more replies to this message");
  }
  if (capped.size() < before) {
    log::Warn(kLog, "qq passive reply truncated",
              {{"platform", "qq"}, {"chat_type", msg.ChatType}, {"chunks", std::to_string(before)},
               {"limit", std::to_string(capped.size())}});
  }
  auto plain = [&](const std::string& chunk) { return Json{{"content", chunk}, {"msg_type", 0}}; };
  SendResult last;
  for (const std::string& chunk : capped) {
    int64_t seq = nextMessageSeq(msg.ReplyToMsgID);
    bool markdown_off = false;
    {
      std::lock_guard lock(sendMu_);
      markdown_off = markdownDisabled_;
    }
    Json body;
    if (!msg.Keyboard && markdown_off) {
      body = plain(chunk);
    } else if (msg.Keyboard) {
      body = {{"content", chunk}, {"msg_type", 2}, {"keyboard", KeyboardJson(*msg.Keyboard)}};
    } else {
      body = {{"markdown", {{"content", chunk}}}, {"msg_type", 2}};
    }
    Result<SendResult> sent = sendMessagePayload(ctx, body, seq, msg);
    // Plain text only when the platform refused the Markdown itself, not for a busy moment.
    if (!sent.ok() && !msg.Keyboard && !markdown_off && refusesMarkdown(sent.error())) {
      {
        std::lock_guard lock(sendMu_);
        markdownDisabled_ = true;
      }
      log::Warn(kLog, "qq markdown delivery failed, retrying plain text",
                {{"platform", "qq"}, {"chat_type", msg.ChatType}, {"err", sent.error().Text()}});
      sent = sendMessagePayload(ctx, plain(chunk), nextMessageSeq(msg.ReplyToMsgID), msg);
    }
    if (!sent.ok()) {
      log::Error(kLog, "qq message send failed", {{"platform", "qq"}, {"chat_type", msg.ChatType}, {"err", sent.error().Text()}});
      return sent.error();
    }
    log::Info(kLog, "qq message sent",
              {{"platform", "qq"}, {"chat_type", msg.ChatType}, {"message_id_set", TrimSpace(sent->MessageID).empty() ? "false" : "true"}});
    last = *sent;
  }
  return last;
}

}  // namespace vusk::bot::qq
