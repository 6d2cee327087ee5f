/*
 * Turns chat text into bot commands, question answers and tool-approval modes by string work
 * alone, keeping no state beyond constant word sets. Short replies go through
 * decisionShortcutCommand, which tries the approval words before a bare number. Fuller answers go
 * through parseAskAnswers, which finds the question each part belongs to and leaves the choice of
 * options to normalizeAskSelection. Mode words are matched against a narrow table for configured
 * values or a wider one for typed commands; the label and reply texts use the narrow one.
 */
#include "internal/bot/commands.h"

#include <charconv>
#include <map>
#include <set>

#include "internal/base/strings.h"

namespace vusk::bot {
namespace {

// from_chars accepts no leading plus, so the sign is cut off first. The rest must be consumed
// whole and fit in a long long: "+7" passes, while "7a", "+" and an overflowing number do not.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Yields a 1-based option number. With three options "+3" gives 3, while "0", "-1" and "4" give
// nothing. Testing v < 1 first keeps the unsigned cast from turning a negative value into a huge
// one.
std::optional<size_t> OptionNumber(std::string_view s, size_t options) {
  if (!IsDecimalInteger(s)) return std::nullopt;
  long long v = 0;
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (negative || v < 1 || static_cast<unsigned long long>(v) > options) return std::nullopt;
  return static_cast<size_t>(v);
}

// Empty pieces are kept, so "a,,b" gives three and an empty input gives one; callers skip what
// they can't use. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string> approvalShortcutCommand(std::string_view text) {
  static const std::set<std::string, std::less<>> approve = {"1", "y", "yes", "ok", "批准", "允许", "同意", "允许一次"};
  static const std::set<std::string, std::less<>> deny = {"0", "2", "n", "no", "deny", "拒绝"};
  const std::string word = ToLower(TrimSpace(text));
  if (approve.contains(word)) return "/approve";
  if (deny.contains(word)) return "/deny";
  return std::nullopt;
}

std::optional<std::string> askShortcutAnswer(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.find_first_of(" \t\n;=") != std::string_view::npos) return std::nullopt;
  if (!IsDecimalInteger(t)) return std::nullopt;
  return std::string(t);
}

// The order matters because the two kinds overlap: "1" gives "/approve" and "2" gives "/deny",
// while "3" falls through to "/answer". The number itself is not returned here.
std::optional<std::string> decisionShortcutCommand(std::string_view text) {
  if (auto cmd = approvalShortcutCommand(text)) return cmd;
  if (askShortcutAnswer(text)) return "/answer";
  return std::nullopt;
}

// With several questions a bare number would not say which one it answers, and parseAskAnswers
// fills in nothing for such text.
bool askQuestionsSupportNumericShortcut(const std::vector<event::AskQuestion>& questions) {
  return questions.size() == 1 && !questions[0].Options.empty();
}

// For a multi-choice question with options A, B and C, "1, 3,other" gives A, C and "other".
// Without Multi, "1,2" stays one piece and is kept as free text.
std::vector<std::string> normalizeAskSelection(const event::AskQuestion& q, std::string_view raw) {
  std::vector<std::string_view> pieces;
  if (q.Multi && raw.find(',') != std::string_view::npos) {
    pieces = Split(raw, ',');
  } else {
    pieces = {raw};
  }
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    piece = TrimSpace(piece);
    if (piece.empty()) continue;
    if (auto n = OptionNumber(piece, q.Options.size())) {
      out.push_back(q.Options[*n - 1].Label);
    } else {
      // Text that is no valid option number is passed on as typed, so "7" with three options stays
      // "7".
      out.emplace_back(piece);
    }
  }
  return out;
}

std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view raw_text) {
  const std::string_view raw = TrimSpace(raw_text);
  if (questions.empty()) return {event::AskAnswer{"", {std::string(raw)}}};
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < questions.size(); ++i) {
    // A question can be addressed by its ID or its 1-based position. When keys collide, the later
    // write wins.
    index[questions[i].ID] = i;
    index[std::to_string(i + 1)] = i;
  }
  std::vector<std::vector<std::string>> chosen(questions.size());
  // "1=2;color=red" gives the first question its second option and the question with ID "color"
  // the text "red". Parts without "=" or with an unknown key are dropped, and a repeated key
  // replaces the earlier choice.
  if (raw.find('=') != std::string_view::npos) {
    for (std::string_view part : Split(raw, ';')) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      auto it = index.find(std::string(TrimSpace(part.substr(0, eq))));
      if (it == index.end()) continue;
      chosen[it->second] = normalizeAskSelection(questions[it->second], TrimSpace(part.substr(eq + 1)));
    }
  } else if (questions.size() == 1) {
    chosen[0] = normalizeAskSelection(questions[0], raw);
  }
  std::vector<event::AskAnswer> out;
  // Each question gets an entry in its original order, with an empty selection if it was not
  // answered.
  for (size_t i = 0; i < questions.size(); ++i) out.push_back({questions[i].ID, chosen[i]});
  return out;
}

std::string normalizeOptionalBotToolApprovalMode(std::string_view text) {
  const std::string word = ToLower(TrimSpace(text));
  if (word == "ask") return "ask";
  if (word == "yolo" || word == "full" || word == "bypass" || word == "full-access") return "yolo";
  if (word == "auto") return "auto";
  return "";
}

std::string normalizeBotToolApprovalMode(std::string_view text) {
  std::string mode = normalizeOptionalBotToolApprovalMode(text);
  return mode.empty() ? "ask" : mode;
}

// Accepts switch words as well as mode names, so "off" means "ask" here although the configuration
// table doesn't know it. An unknown word leaves ok false.
ModeCommand parseToolApprovalModeArg(std::string_view word_text) {
  static const std::set<std::string, std::less<>> yolo = {"1", "on", "true", "yolo", "full", "bypass", "enable",
                                                          "enabled", "full-access", "打开", "开启"};
  static const std::set<std::string, std::less<>> ask = {"0", "off", "ask", "false", "disable", "disabled",
                                                         "询问", "关闭"};
  static const std::set<std::string, std::less<>> status = {"show", "state", "status", "查看", "状态"};
  const std::string word = ToLower(TrimSpace(word_text));
  if (yolo.contains(word)) return {"yolo", false, true};
  if (ask.contains(word)) return {"ask", false, true};
  if (word == "auto" || word == "自动") return {"auto", false, true};
  if (status.contains(word)) return {"", true, true};
  return {};
}

ModeCommand parseToolApprovalModeCommand(std::string_view text) {
  const std::vector<std::string_view> fields = SplitFields(text);
  if (fields.empty()) return {};
  const std::string first = ToLower(TrimSpace(fields[0]));
  if (first != "/mode" && first != "/yolo") return {};
  // Without an argument "/mode" asks for the current state, but "/yolo" switches the mode on.
  // Fields after the second are ignored.
  if (fields.size() == 1) return first == "/mode" ? ModeCommand{"", true, true} : ModeCommand{"yolo", false, true};
  return parseToolApprovalModeArg(fields[1]);
}

std::string toolApprovalModeLabel(std::string_view mode) {
  const std::string m = normalizeOptionalBotToolApprovalMode(mode);
  if (m == "auto") return "自动";
  if (m == "yolo") return "YOLO";
  return "询问";
}

std::string toolApprovalModeChangedText(std::string_view mode) {
  const std::string m = normalizeOptionalBotToolApprovalMode(mode);
  if (m == "auto") return "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。";
  if (m == "yolo") return "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。";
  return "已切回询问模式：工具执行前会请求确认。";
}

}  // namespace vusk::bot
