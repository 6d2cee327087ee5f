/*
 * Buffers a turn's answer and sends it only when the turn ends, while progress notes, warnings,
 * approvals and questions go out as their events arrive. Emit is the entry point and holds the
 * sink's mutex while it updates the buffers or sends; outgoing messages pass through send, which
 * fills in the chat they belong to. The cutting functions count in code points but return byte
 * offsets, so a cut does not split a character. Prompt texts are built by free functions that keep
 * no state. A TurnStarted event clears what the turn before left behind.
 */
#include "internal/bot/render.h"

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/commands.h"
#include "internal/bot/session_key.h"

namespace vusk::bot {
namespace {

bool isSemanticBoundaryRune(int32_t r) {
  switch (r) {
    case '.': case '!': case '?': case ';':
    case 0x2026: case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// What the agent reports for a call the permission settings refused, and how the result of a
// refusal by the mode "deny" (只读) begins.
constexpr std::string_view kPolicyRefusal = "blocked by permission policy";
constexpr std::string_view kModeRefusalOutput = "blocked: denied by the permission mode \"deny\"";

std::string renderToolName(const event::Tool& tool) {
  if (!TrimSpace(tool.Name).empty()) return std::string(TrimSpace(tool.Name));
  if (!TrimSpace(tool.ID).empty()) return std::string(TrimSpace(tool.ID));
  return "tool";
}

nlohmann::ordered_json CardButton(const std::string& label, const std::string& type, const std::string& command,
                                  const std::string& chat_type, const std::string& user_id) {
  nlohmann::ordered_json value = {{"command", command}, {"chat_type", chat_type}};
  if (!TrimSpace(user_id).empty()) value["user_id"] = std::string(TrimSpace(user_id));
  return {{"tag", "button"}, {"text", {{"tag", "plain_text"}, {"content", label}}}, {"type", type}, {"value", value}};
}

// The card's text as plain text: Feishu/Lark Markdown would read the model's tags and links.
InteractiveCardElement plainCardText(const std::string& text) {
  return {"div", "", {{"text", {{"tag", "plain_text"}, {"content", text}}}}};
}

}  // namespace

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += DecodeRune(text, i).second;
  return n;
}

size_t byteIndexForRuneLimit(std::string_view text, size_t max_runes) {
  size_t i = 0;
  // For "a。b" and a limit of 2 this adds 1 and 3 bytes and returns 4, the start of "b".
  for (size_t n = 0; i < text.size() && n < max_runes; ++n) i += DecodeRune(text, i).second;
  return i;
}

// Scans forward and keeps the last acceptable cut. A line break or sentence mark sets it; white
// space moves it on only once such a mark was met. For "Hi. foo bar" the mark gives 3 and the
// spaces 4 and then 8, so 8 is returned, while "foo bar" gives 0.
size_t lastSemanticBoundary(std::string_view text, size_t max_runes) {
  if (max_runes < 1) return 0;
  size_t last = 0, last_non_space = 0;
  bool in_fence = false;
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < max_runes; ++n) {
    // Toggles at the first of three backquotes. Sentence marks inside a fence are then passed
    // over, because a dot in code ends no sentence.
    if (text.substr(i, 3) == "```") in_fence = !in_fence;
    auto [rune, len] = DecodeRune(text, i);
    const size_t end = i + static_cast<size_t>(len);
    if (rune == '\n' && !in_fence) {
      last = last_non_space = end;
    } else if (rune >= 0 && IsSpace(static_cast<char32_t>(rune))) {
      if (last_non_space > 0) last = end;
    } else if (in_fence) {
    } else if (isSemanticBoundaryRune(rune)) {
      last = last_non_space = end;
    }
    i = end;
  }
  return last;
}

// From 3500 characters on there is a cut in any case: at the last boundary within 3500, or after
// 1800 characters if there is none. From 1800 on, a boundary within the first 1800 is enough, so
// 2000 characters whose last such boundary is at 1500 are cut there. Otherwise both the elapsed
// time and a boundary are needed; 0 means no cut.
size_t renderFlushIndex(std::string_view text, std::chrono::milliseconds elapsed) {
  if (TrimSpace(text).empty()) return 0;
  const size_t n = runeCount(text);
  if (n >= renderHardChunkRunes) {
    const size_t b = lastSemanticBoundary(text, renderHardChunkRunes);
    return b > 0 ? b : byteIndexForRuneLimit(text, renderMaxChunkRunes);
  }
  if (n >= renderMaxChunkRunes) {
    if (size_t b = lastSemanticBoundary(text, renderMaxChunkRunes); b > 0) return b;
  }
  if (elapsed >= renderSoftFlushAfter) return lastSemanticBoundary(text, n);
  return 0;
}

// Counts blank lines and writes them out when the next kept line arrives: "a", two blank lines,
// "b" becomes "a", "(2 行)", "b", while a single blank line stays an empty line.
std::string foldBlankLines(std::string_view text) {
  std::string out;
  size_t blank = 0;
  auto flush_blank = [&] {
    if (blank == 1) out += "\n";
    if (blank > 1) out += "(" + std::to_string(blank) + " 行)\n";
    blank = 0;
  };
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // What follows the last newline is not counted as blank, even when empty, so it reaches the
    // branch that flushes the count and trailing blank lines are not lost.
    if (nl != std::string_view::npos && TrimSpace(line).empty()) {
      ++blank;
    } else {
      flush_blank();
      out += line;
      if (nl != std::string_view::npos) out += "\n";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A Markdown fence closes only at a run at least as long as its opener. A text holding three
// backquotes in a row gets a fence of four, so it cannot end its own block.
std::string codeFence(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string escapeMarkdown(std::string_view text) {
  std::string out;
  // Going byte by byte works in UTF-8, where no byte of a multi-byte character equals an ASCII
  // one.
  for (char c : text) {
    if (std::string_view("\\`*_~[]<>|#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string subjectBlock(std::string_view subject) {
  std::string shown = foldBlankLines(subject);
  // Measured after folding, in characters: 1201 characters show the first 900 and the last 200,
  // and the note says 101 are left out. A cut needs more than 1200, so head and tail cannot
  // overlap.
  if (const size_t n = runeCount(shown); n > kMaxShownSubjectRunes) {
    constexpr size_t kHead = 900, kTail = 200;
    const size_t head = byteIndexForRuneLimit(shown, kHead);
    const size_t tail = byteIndexForRuneLimit(shown, n - kTail);
    shown = shown.substr(0, head) + "\n…（中间 " + std::to_string(n - kHead - kTail) +
            " 字未显示，请在电脑上查看完整内容后再决定）…\n" + shown.substr(tail);
  }
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  const std::string fence = codeFence(shown);
  return fence + "\n" + shown + "\n" + fence;
}

// The first group that matches decides, so the order matters: "network timeout" is reported as a
// time-out, not as a failed connection. The text is lowered first because the words are lower
// case, and " 401 " has spaces around it so that 4010 does not match. Without a match the general
// reason stays.
std::string turnErrorText(const Error& err) {
  const std::string text = ToLowerASCII(err.Text());
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  std::string reason = "本轮没有完成";
  if (has({"deadline exceeded", "timed out", "timeout"})) {
    reason = "模型服务或工具响应超时";
  } else if (has({"status 401", "status 403", " 401 ", " 403 ", "unauthorized", "forbidden", "api key", "apikey"})) {
    reason = "模型服务拒绝了访问，请在电脑上检查模型设置";
  } else if (has({"status 429", " 429 ", "rate limit", "too many requests"})) {
    reason = "模型服务繁忙（请求过于频繁）";
  } else if (has({"turn already running", "session is changing"})) {
    reason = "上一轮还没有结束";
  } else if (has({"connection refused", "connection reset", "no route", "could not resolve", "network"})) {
    reason = "连接模型服务失败";
  }
  return "❌ 执行出错: " + reason + "。请稍后重试；详细原因已记录在电脑上的 vusk 日志中。";
}

std::string renderApprovalText(const event::Approval& a, PromptStyle style) {
  auto text = [&](std::string_view t) {
    const std::string folded = foldBlankLines(TrimSpace(t));
    return style == PromptStyle::kMarkdown ? escapeMarkdown(folded) : folded;
  };
  std::string out = "⚠️ 需要批准操作:\n工具: " + text(a.Tool) + "\n";
  if (!TrimSpace(a.Reason).empty()) out += "原因: " + text(a.Reason) + "\n";
  // The subject goes into its code block unescaped, since backslashes would show there, and the ID
  // stays as it is because the commands repeat it.
  out += "操作:\n" + subjectBlock(a.Subject) + "\n\nID: `" + a.ID + "`\n回复 1 批准，回复 2 拒绝；也可用 /approve " + a.ID +
         " 或 /deny " + a.ID + "。";
  return out;
}

std::string renderAskText(const event::Ask& ask, PromptStyle style) {
  const bool md = style == PromptStyle::kMarkdown;
  auto text = [&](std::string_view t) {
    const std::string folded = foldBlankLines(t);
    return md ? escapeMarkdown(folded) : folded;
  };
  std::string out = "❓ 请回答以下问题:\n";
  for (size_t q = 0; q < ask.Questions.size(); ++q) {
    const event::AskQuestion& question = ask.Questions[q];
    const std::string head = std::to_string(q + 1) + ". " + text(question.Prompt);
    out += md ? "\n**" + head + "**\n" : "\n" + head + "\n";
    for (size_t o = 0; o < question.Options.size(); ++o) {
      out += "  " + std::to_string(o + 1) + ". " + text(question.Options[o].Label);
      if (!question.Options[o].Description.empty()) out += " — " + text(question.Options[o].Description);
      out += "\n";
    }
    if (question.Multi) out += "  (可多选)\n";
  }
  out += "\nID: `" + ask.ID + "`";
  // The same test decides in sendAsk whether a card gets option buttons, so the hint and the
  // buttons agree.
  if (askQuestionsSupportNumericShortcut(ask.Questions)) {
    out += "\n直接回复选项编号即可回答；也可用 /answer " + ask.ID + " <选项编号或文本>。";
  } else {
    out += "\n用 /answer " + ask.ID + " <选项编号或文本> 回答；多题可用 q1=1;q2=2。";
  }
  return out;
}

InlineKeyboard approvalKeyboard(const std::string& id) {
  return InlineKeyboard{{InlineKeyboardRow{{InlineKeyboardButton{"allow_once", "允许一次", 1, "/approve " + id},
                                            InlineKeyboardButton{"deny", "拒绝", 2, "/deny " + id}}}}};
}

renderSink::renderSink(RenderTarget target, std::function<void(const event::Approval&)> on_approval,
                       std::function<void(const event::Ask&)> on_ask,
                       std::function<void(const std::string&, bool)> on_undelivered)
    : t_(std::move(target)), onApproval_(std::move(on_approval)), onAsk_(std::move(on_ask)),
      onUndelivered_(std::move(on_undelivered)) {
  if (!t_.now) t_.now = Clock::now;
  platform_ = t_.adapter ? t_.adapter->Platform() : "";
  lastFlush_ = t_.now();
}

void renderSink::Emit(const event::Event& e) {
  // The callbacks run under this lock too. std::mutex is not recursive, so a callback that called
  // Emit on this sink would deadlock.
  std::lock_guard lock(mu_);
  switch (e.Kind) {
    case event::Kind::TurnStarted:
      buf_.clear();
      thinking_.clear();
      inThinking_ = false;
      toolNames_.clear();
      progressCount_ = 0;
      lastProgress_.reset();
      break;
    case event::Kind::Reasoning:
      inThinking_ = true;
      thinking_ += e.Text.empty() ? e.Reasoning : e.Text;
      break;
    case event::Kind::Text:
      inThinking_ = false;
      buf_ += e.Text;
      break;
    case event::Kind::ToolDispatch: {
      const std::string name = renderToolName(e.Tool);
      // Kept by ID so that a failed result can name the tool as it was announced, even if its own
      // event carries no name.
      toolNames_[e.Tool.ID] = name;
      sendProgress("正在执行: " + name, false);
      break;
    }
    case event::Kind::ToolResult:
      if (e.Tool.Err == kPolicyRefusal) {
        // The user's own setting refused it: not a failure, and nothing ran.
        const bool by_mode = e.Tool.Output.starts_with(kModeRefusalOutput);
        sendProgress(by_mode ? "按权限设置（只读）未执行该操作" : "按权限设置未执行该操作", true);
      } else if (!e.Tool.Err.empty()) {
        auto it = toolNames_.find(e.Tool.ID);
        const std::string name = it != toolNames_.end() ? it->second : renderToolName(e.Tool);
        sendProgress(name + " 执行失败，稍后会在结果中说明。", true);
      }
      break;
    case event::Kind::Notice:
      if (e.Level == event::Level::Warn) sendText("⚠️ " + e.Text);
      break;
    case event::Kind::ApprovalRequest:
      sendApproval(e.Approval);
      break;
    case event::Kind::AskRequest:
      sendAsk(e.Ask);
      break;
    case event::Kind::TurnDone:
      // Flushed first, so text written before a failure appears above the error. A cancelled turn
      // sends its partial answer and no error.
      flush();
      if (e.Err && e.Err->Text().find("context canceled") == std::string::npos) {
        sendText(turnErrorText(*e.Err));
      }
      break;
    case event::Kind::CompactionStarted:
      sendText("🔄 正在压缩上下文...");
      break;
    default:
      break;
  }
}

void renderSink::flush() {
  // QQ counts replies per incoming message: its adapter cuts one whole answer to what that
  // allows and says so at the end, which pieces sent one by one could not.
  if (platform_ == kQQ) {
    flushPrefix(buf_.size());
    return;
  }
  // Each pass removes at least one character, so the loop ends: a cut of 0 is replaced by the
  // first 1800 characters or all that is left. Passing renderSoftFlushAfter as the elapsed time
  // lets short text be cut at once.
  while (!TrimSpace(buf_).empty()) {
    size_t cut = renderFlushIndex(buf_, renderSoftFlushAfter);
    if (cut == 0) cut = byteIndexForRuneLimit(buf_, renderMaxChunkRunes);
    if (cut > buf_.size()) cut = buf_.size();
    flushPrefix(cut);
  }
}

void renderSink::flushPrefix(size_t index) {
  if (index == 0 || index > buf_.size()) index = buf_.size();
  const std::string piece(TrimSpace(std::string_view(buf_).substr(0, index)));
  // piece is a copy, so it outlives the erase. The text leaves the buffer before it is sent and is
  // not sent again if sending fails.
  buf_.erase(0, index);
  if (!piece.empty()) sendText(piece);
  lastFlush_ = t_.now();
}

bool renderSink::send(OutboundMessage msg) {
  if (!t_.adapter) return false;
  msg.ConnectionID = t_.connID;
  msg.Domain = t_.domain;
  msg.ChatID = t_.chatID;
  msg.ChatType = t_.chatType;
  msg.ReplyToMsgID = t_.replyTo;
  Result<SendResult> sent = t_.adapter->Send(t_.ctx, msg);
  if (!sent.ok()) {
    log::Warn("bot_gateway", "bot send failed",
              {{"platform", platform_}, {"chat_type", t_.chatType}, {"chat", hashID(t_.chatID)},
               {"reply_to", hashID(t_.replyTo)}, {"err", sent.error().Text()}});
    return false;
  }
  return true;
}

void renderSink::sendText(std::string text) {
  OutboundMessage msg;
  msg.Text = std::move(text);
  send(std::move(msg));
}

// An unforced note needs 2 s since the last note of either kind; after three notes even forced
// ones are dropped. With notes at 0 s and 1 s, a forced one at 1.5 s and another at 3 s, only
// those at 0 s and 1.5 s go out. A dropped note does not count, but one the platform refused does.
void renderSink::sendProgress(std::string_view text, bool force) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || progressCount_ >= renderMaxProgressMessages) return;
  const Clock::time_point now = t_.now();
  if (!force && lastProgress_ && now - *lastProgress_ < renderProgressMinInterval) return;
  sendText(std::string(trimmed));
  ++progressCount_;
  lastProgress_ = now;
}

void renderSink::sendApproval(const event::Approval& a) {
  // Called before the message goes out, so the request is known before a user can answer it.
  if (onApproval_) onApproval_(a);
  OutboundMessage msg;
  msg.Text = renderApprovalText(a, platform_ == kQQ ? PromptStyle::kMarkdown : PromptStyle::kPlain);
  if (platform_ == kQQ) {
    msg.Keyboard = approvalKeyboard(a.ID);
  } else if (platform_ == kFeishu) {
    InteractiveCard card;
    card.Header = "需要批准操作";
    std::string body = "工具: " + foldBlankLines(TrimSpace(a.Tool)) + "\n";
    if (!TrimSpace(a.Reason).empty()) body += "原因: " + foldBlankLines(TrimSpace(a.Reason)) + "\n";
    body += "操作:\n" + subjectBlock(a.Subject) + "\n\nID: " + a.ID;
    card.Elements.push_back(plainCardText(body));
    nlohmann::ordered_json actions = nlohmann::ordered_json::array(
        {CardButton("允许一次", "primary", "/approve " + a.ID, t_.chatType, t_.userID),
         CardButton("拒绝", "danger", "/deny " + a.ID, t_.chatType, t_.userID)});
    card.Elements.push_back({"action", "", {{"actions", actions}}});
    msg.Card = std::move(card);
  }
  if (!send(std::move(msg)) && onUndelivered_) onUndelivered_(a.ID, false);
}

void renderSink::sendAsk(const event::Ask& ask) {
  if (onAsk_) onAsk_(ask);
  OutboundMessage msg;
  msg.Text = renderAskText(ask, platform_ == kQQ ? PromptStyle::kMarkdown : PromptStyle::kPlain);
  if (platform_ == kFeishu) {
    InteractiveCard card;
    card.Header = "需要回答问题";
    card.Elements.push_back(plainCardText(msg.Text));
    if (askQuestionsSupportNumericShortcut(ask.Questions)) {
      nlohmann::ordered_json actions = nlohmann::ordered_json::array();
      // Reading the first question relies on the test above being false for an empty list.
      const auto& options = ask.Questions[0].Options;
      for (size_t i = 0; i < options.size(); ++i) {
        std::string label(TrimSpace(options[i].Label));
        if (label.empty()) label = "选项 " + std::to_string(i + 1);
        // The number sent is the one renderAskText prints beside the option, counted from 1.
        actions.push_back(CardButton(label, "primary", "/answer " + ask.ID + " " + std::to_string(i + 1),
                                     t_.chatType, t_.userID));
      }
      card.Elements.push_back({"action", "", {{"actions", actions}}});
    }
    msg.Card = std::move(card);
  }
  if (!send(std::move(msg)) && onUndelivered_) onUndelivered_(ask.ID, true);
}

}  // namespace vusk::bot
