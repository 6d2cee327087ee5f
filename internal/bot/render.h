// The render sink: one per bot turn, it turns the agent's events into a few chat messages:
// at most three progress notes, warnings, approval requests and questions (with QQ buttons or a
// Feishu/Lark card), and, when the turn ends, the answer cut at sentence or line boundaries into
// pieces chat platforms accept (QQ gets the answer whole: its adapter cuts it to what the
// platform allows per message). Reasoning never reaches the chat.
//
// Invariant: a prompt shows what will run and nothing the model can dress up: the subject sits
// in a code block whose fence is longer than any backquote run inside it, runs of blank lines
// are folded to "(N 行)", Markdown and mention tags of the other texts are escaped (plain text on
// Feishu/Lark cards), and the reason the call asks is shown beside it.
//
//   auto sink = std::make_shared<renderSink>(RenderTarget{...}, on_approval, on_ask);
//   ... sink->Emit(e) for each event, then sink->Emit({.Kind = event::Kind::TurnDone, .Err = err});
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "internal/bot/message.h"
#include "internal/event/event.h"

namespace vusk::bot {

inline constexpr std::chrono::milliseconds renderSoftFlushAfter{1200};
inline constexpr size_t renderMaxChunkRunes = 1800;
inline constexpr size_t renderHardChunkRunes = 3500;
inline constexpr std::chrono::milliseconds renderProgressMinInterval{2000};
inline constexpr int renderMaxProgressMessages = 3;

// Characters (code points; an invalid byte counts as one) of the text.
size_t runeCount(std::string_view text);
// The byte offset just after the `max_runes`th character, or the whole length.
size_t byteIndexForRuneLimit(std::string_view text, size_t max_runes);
// The byte offset after the last line break or sentence mark outside code fences within the
// first `max_runes` characters (or after later white space once one was seen); 0 for none.
size_t lastSemanticBoundary(std::string_view text, size_t max_runes);
size_t renderFlushIndex(std::string_view text, std::chrono::milliseconds elapsed);
// How a prompt's text is written: Markdown with the model's texts escaped (QQ), or plain text
// (WeChat, Feishu/Lark cards).
enum class PromptStyle { kMarkdown, kPlain };
std::string renderAskText(const event::Ask& ask, PromptStyle style = PromptStyle::kMarkdown);
std::string renderApprovalText(const event::Approval& approval, PromptStyle style);
InlineKeyboard approvalKeyboard(const std::string& approval_id);
// What the chat reads when a turn failed: a Chinese reason, never the error's own text, which
// names this computer's files, addresses and settings (the log has it whole).
std::string turnErrorText(const Error& err);

// Runs of two or more blank lines as one line "(N 行)".
std::string foldBlankLines(std::string_view text);
// Backquotes, three at least, one more than the longest run inside `text`.
std::string codeFence(std::string_view text);
// Markdown emphasis, code, link, heading, table and tag characters escaped with a backslash.
std::string escapeMarkdown(std::string_view text);
// The subject folded, cut in the middle past kMaxShownSubjectRunes with a note saying so, and
// fenced.
std::string subjectBlock(std::string_view subject);
inline constexpr size_t kMaxShownSubjectRunes = 1200;

struct RenderTarget {
  Context ctx;  // the gateway's, not the turn's: the answer is sent after a cancel too
  std::shared_ptr<Adapter> adapter;
  std::string connID, domain, chatID, chatType, userID, replyTo;
  NowFunc now;
};

class renderSink : public event::Sink {
 public:
  // `on_undelivered` is told the id of an approval or question whose message the platform did
  // not take (true for a question): nobody can answer it, so the turn must not wait for it.
  renderSink(RenderTarget target, std::function<void(const event::Approval&)> on_approval,
             std::function<void(const event::Ask&)> on_ask,
             std::function<void(const std::string&, bool)> on_undelivered = nullptr);
  void Emit(const event::Event& e) override;

 private:
  void flush();
  void flushPrefix(size_t index);
  // Whether the platform took the message.
  bool send(OutboundMessage msg);
  void sendText(std::string text);
  void sendProgress(std::string_view text, bool force);
  void sendApproval(const event::Approval& approval);
  void sendAsk(const event::Ask& ask);

  // One event at a time: the controller's events are serialised, but the turn's own TurnDone
  // and a late background event may meet. Held across the adapter's Send, which never calls back.
  std::mutex mu_;
  RenderTarget t_;
  std::string platform_;
  std::function<void(const event::Approval&)> onApproval_;
  std::function<void(const event::Ask&)> onAsk_;
  std::function<void(const std::string&, bool)> onUndelivered_;
  std::string buf_;
  std::string thinking_;
  bool inThinking_ = false;
  std::map<std::string, std::string> toolNames_;
  Clock::time_point lastFlush_;
  std::optional<Clock::time_point> lastProgress_;
  int progressCount_ = 0;
};

}  // namespace vusk::bot
