#include "desktop/sessions/sessions_history.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/evidence/ledger.h"
#include "internal/evidence/matching.h"

namespace vusk::desktop {

namespace {

// Counted in bytes, not characters. The kept text can be shorter, since the cut moves back to a
// character start and blanks are trimmed.
constexpr size_t kToolPreviewBytes = 2000;

// Back to the start of a UTF-8 character at or before `n`.
size_t CharStart(std::string_view text, size_t n) {
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // For the bytes 61 C3 A9, a cut at 2 would split the second character, so 1 is returned. A cut
  // at or beyond the end is returned unchanged.
  return n;
}

// The string members of the call's arguments (and `edits` as a list); anything else is empty.
json::Value ParseArgs(const std::string& arguments) {
  auto parsed = json::Parse(arguments, {.max_bytes = 1 << 20, .allow_duplicate_keys = true});
  // Text that does not parse is treated like a call without arguments, so one bad call cannot stop
  // the whole history from being built.
  if (!parsed.ok() || !parsed->is_object()) return json::Value::object();
  return std::move(*parsed);
}

// A missing key and a value of another type both give an empty string, so callers need only one
// test.
std::string Str(const json::Value& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The order of the keys is their priority, and an empty string counts as missing, so the next key
// gets its turn.
std::string FirstOf(const json::Value& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string s = Str(args, k); !s.empty()) return s;
  }
  return "";
}

// One final newline ends the last line and does not start another: `a\nb` and `a\nb\n` both count
// 2, and a lone newline counts 0.
int LineCount(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Blank lines are left out, so `a\n\nb\n` counts 2. Without a further newline, `end` becomes the
// text size and `start` then moves past it, which ends the loop.
int NonEmptyLineCount(std::string_view text) {
  int n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (!TrimSpace(text.substr(start, end - start)).empty()) ++n;
    start = end + 1;
  }
  return n;
}

int CountArrows(std::string_view text) {
  int n = 0;
  for (size_t at = text.find("→"); at != std::string_view::npos; at = text.find("→", at + 1)) ++n;
  return n;
}

std::string Count(int n, const char* what) { return std::to_string(n) + " " + what; }

// `content` is what the record shows, `archived` says that it differs from the full text, and
// `error` is filled only for a failed result.
struct ToolResult {
  std::string content;
  bool archived = false;
  std::string error;
};

// Without a call id the full text is shown. With one, a success shows nothing and is flagged as
// archived, while a failure shows a preview. The flag compares with the untrimmed text, so `error:
// x` followed by a newline is flagged although only the newline was dropped.
ToolResult ResultContent(const std::string& text, bool has_call_id) {
  if (text.empty()) return {};
  const bool failed = historyToolResultFailed(text);
  if (!has_call_id) return {text, false, failed ? text : ""};
  if (!failed) return {"", true, ""};
  const std::string preview = clipHistoryToolPreview(TrimSpace(text));
  return {preview, preview != text, preview};
}

json::Value ToolCard(const provider::ToolCall& call, const std::string& arguments,
                     const std::string& result) {
  json::Value card{{"id", call.ID}, {"name", call.Name}, {"arguments", ""}};
  const bool shown = call.Name == "todo_write" || call.ID.empty();
  if (shown) card["arguments"] = arguments;
  if (!call.Path.empty()) card["path"] = call.Path;
  if (!call.Artifacts.empty()) card["artifacts"] = call.Artifacts;
  if (std::string s = historyToolSubject(call.Name, arguments); !s.empty()) card["subject"] = s;
  if (std::string s = historyToolSummary(call.Name, arguments, result); !s.empty())
    card["summary"] = s;
  if (!call.Diff.empty()) card["diff"] = call.Diff;
  if (call.Added != 0) card["added"] = call.Added;
  if (call.Removed != 0) card["removed"] = call.Removed;
  if (!shown && !call.Arguments.empty()) card["argumentsArchived"] = true;
  return card;
}

// A blank status counts as pending, so a step written without one can still be promoted.
std::string TrimmedStatus(const evidence::TodoItem& item) {
  const std::string status(TrimSpace(item.Status));
  return status.empty() ? "pending" : status;
}

// The first pending step starts once none is in progress.
void PromoteNextTodo(std::vector<evidence::TodoItem>& todos) {
  // This first loop keeps a second step from being started. With completed, pending, pending, the
  // middle one becomes in_progress; with a step already in progress nothing changes.
  for (const auto& item : todos) {
    if (TrimmedStatus(item) == "in_progress") return;
  }
  for (auto& item : todos) {
    if (TrimmedStatus(item) == "pending") {
      item.Status = "in_progress";
      return;
    }
  }
}

// If writing fails there is no value, and the caller keeps whatever text it had stored for that
// call before.
std::optional<std::string> TodoArgsJSON(const std::vector<evidence::TodoItem>& todos) {
  json::Value list = json::Value::array();
  for (const auto& item : todos) list.push_back(evidence::TodoItemToJSON(item));
  auto text = json::Write(json::Value{{"todos", std::move(list)}});
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// todo_write call id -> its arguments with the steps that later complete_step calls finished.
std::map<std::string, std::string> TodoArgsWithCompleteSteps(
    const std::vector<provider::Message>& messages) {
  std::set<std::string> succeeded;
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleTool && !m.ToolCallID.empty() &&
        !historyToolResultFailed(m.Content)) {
      succeeded.insert(m.ToolCallID);
    }
  }
  std::map<std::string, std::string> out;
  std::optional<std::vector<evidence::TodoItem>> current;
  std::string current_call;
  for (const auto& m : messages) {
    for (const auto& call : m.ToolCalls) {
      if (call.ID.empty() || !succeeded.contains(call.ID)) continue;
      if (call.Name == "todo_write") {
        const evidence::Receipt receipt =
            evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, false);
        // A receipt without steps leaves the earlier list in force, so later complete_step calls
        // still apply to that one.
        if (receipt.Todos.empty()) continue;
        current = receipt.Todos;
        current_call = call.ID;
        if (auto args = TodoArgsJSON(*current)) out[call.ID] = *args;
      } else if (call.Name == "complete_step" && current) {
        const evidence::Receipt receipt =
            evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, false);
        const evidence::TodoStepMatch match = evidence::MatchStep(receipt.Step, *current);
        // The match index counts from 1, hence the range test before it is turned into a vector
        // position.
        if (!match.Found || match.Index < 1 || match.Index > static_cast<int64_t>(current->size()))
          continue;
        auto& item = (*current)[static_cast<size_t>(match.Index - 1)];
        // Finishing a step a second time stops here, before another step could be promoted.
        if (TrimmedStatus(item) == "completed") continue;
        item.Status = "completed";
        // Finishing A in `A in_progress, B pending` stores `A completed, B in_progress`.
        PromoteNextTodo(*current);
        if (auto args = TodoArgsJSON(*current)) out[current_call] = *args;
      }
    }
  }
  return out;
}

}  // namespace

// Fields are joined by single spaces before the length is tested. `max` counts bytes and includes
// the dots: `hello world` with 8 becomes `hello...`. At 3 or less there is no room for dots, so
// the text is just cut, and below 1 the result is empty.
std::string clipSingleLine(std::string_view text, int max) {
  std::string out;
  for (std::string_view field : SplitFields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  if (max < 1) return "";
  const size_t limit = static_cast<size_t>(max);
  if (out.size() <= limit) return out;
  if (limit > 3) return out.substr(0, CharStart(out, limit - 3)) + "...";
  return out.substr(0, CharStart(out, limit));
}

std::string clipHistoryToolPreview(std::string_view text) {
  if (text.size() <= kToolPreviewBytes) return std::string(text);
  // The marker comes on top of the limit, so the result can reach 2004 bytes.
  return std::string(TrimSpace(text.substr(0, CharStart(text, kToolPreviewBytes)))) + "\n...";
}

// Failure is read from how the trimmed text begins, with case respected. `[error` has no closing
// bracket, so forms such as `[error 5]` match too.
bool historyToolResultFailed(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  for (std::string_view p : {"error:", "blocked:", "cancelled:", "Error:", "[error"}) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

std::string historyToolSubject(const std::string& name, const std::string& arguments) {
  const json::Value args = ParseArgs(arguments);
  std::string subject;
  if (name == "glob" || name == "grep") {
    subject = FirstOf(args, {"pattern", "path"});
  } else if (name == "bash") {
    subject = Str(args, "command");
  } else if (name == "task") {
    subject = FirstOf(args, {"description", "prompt"});
  } else if (name == "remember") {
    subject = FirstOf(args, {"name", "description"});
  } else if (name == "move_file") {
    const std::string from = Str(args, "source_path"), to = Str(args, "destination_path");
    // Both paths give `a -> b`; if one is missing the other stands alone, and with neither the
    // subject is empty.
    subject = !from.empty() && !to.empty() ? from + " -> " + to : from.empty() ? to : from;
  } else if (name == "web_fetch") {
    subject = Str(args, "url");
  } else if (name == "todo_write" || name == "exit_plan_mode") {
    return "";
  } else {
    // Any tool not named above is tried for a path, so an unfamiliar one simply gets no subject
    // when it has none.
    subject = FirstOf(args, {"path", "file_path"});
  }
  return clipSingleLine(subject, 240);
}

std::string historyToolSummary(const std::string& name, const std::string& arguments,
                               const std::string& result) {
  // An empty result does not count as failed, so a call still waiting for its result can be
  // summarised from its arguments below.
  if (historyToolResultFailed(result)) return "";
  const json::Value args = ParseArgs(arguments);
  if (name == "edit_file") {
    const std::string from = Str(args, "old_string"), to = Str(args, "new_string");
    // Replacing `a\nb\n` with `x` gives `2 -> 1 lines`. An empty side counts 0, as in a pure
    // insertion or deletion.
    if (!from.empty() || !to.empty())
      return std::to_string(LineCount(from)) + " -> " + std::to_string(LineCount(to)) + " lines";
  }
  if (name == "multi_edit") {
    auto it = args.find("edits");
    if (it != args.end() && it->is_array() && !it->empty())
      return std::to_string(it->size()) + " edits";
  }
  if (name == "write_file") {
    if (std::string content = Str(args, "content"); !content.empty())
      return Count(LineCount(content), "lines");
  }
  // The summaries above need only the arguments; those below read the result. Keep that order,
  // because previewEventSessionMessages makes its cards before any result is known.
  if (result.empty()) return "";
  if (name == "bash")
    return TrimSpace(result).empty() ? "no output" : Count(LineCount(result), "lines");
  if (name == "glob") return Count(NonEmptyLineCount(result), "files");
  if (name == "grep") return Count(NonEmptyLineCount(result), "matches");
  if (name == "read_file") {
    if (result.starts_with("(empty file)")) return "empty file";
    // Arrows, when present, are counted instead of line breaks, so lines without one, such as a
    // note around the listing, do not add to the number.
    const int arrows = CountArrows(result);
    return Count(arrows > 0 ? arrows : LineCount(result), "lines");
  }
  // Only the first line is used; without a newline, substr takes the whole result.
  if (name == "web_fetch") return clipSingleLine(result.substr(0, result.find('\n')), 80);
  if (name == "ls") return Count(NonEmptyLineCount(result), "entries");
  return "";
}

json::Value historyMessagesWithFeedback(
    const std::vector<provider::Message>& messages, const SessionDisplayResolver& resolver,
    const std::map<int64_t, messagefeedback::Identity>& identities) {
  const std::map<std::string, std::string> todo_args = TodoArgsWithCompleteSteps(messages);
  // Holds pointers into `messages`, which must stay unchanged while the records are built. If an
  // id occurs twice, the later result wins.
  std::map<std::string, const provider::Message*> results;
  for (const provider::Message& m : messages) {
    if (m.Role == provider::kRoleTool && !m.ToolCallID.empty()) results[m.ToolCallID] = &m;
  }
  json::Value out = json::Value::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    // The system prompt is never shown; it is many kilobytes on every read.
    if (m.Role == provider::kRoleSystem) continue;
    std::string content = m.Content;
    if (m.Role == provider::kRoleUser) {
      // Both notice checks look at the raw text, before the resolver or the prefix stripping can
      // change it.
      if (auto steer = agent::SteerText(m.Content)) {
        out.push_back({{"role", "notice"}, {"content", "\u21aa " + *steer}});
        continue;
      }
      if (agent::IsAnswerCut(m.Content)) {
        out.push_back({{"role", "notice"}, {"level", "warn"}, {"content", agent::kAnswerCutNotice}});
        continue;
      }
      content = resolver ? resolver(m.Content) : control::StripUserFacingPrefixes(m.Content);
      // Tested on the display text, so a message counts as synthetic by what is left after the
      // step above.
      if (control::IsSyntheticUserMessage(content)) continue;
    }
    json::Value rec{{"role", m.Role}, {"content", content}};
    // The raw text is added only when the shown text differs from it.
    if (m.Role == provider::kRoleUser && content != m.Content) rec["submitText"] = m.Content;
    if (m.Role == provider::kRoleAssistant) {
      if (!m.ReasoningContent.empty()) rec["reasoning"] = m.ReasoningContent;
      if (!m.ToolCalls.empty()) {
        json::Value cards = json::Value::array();
        for (const provider::ToolCall& call : m.ToolCalls) {
          auto it = results.find(call.ID);
          auto todo = call.Name == "todo_write" ? todo_args.find(call.ID) : todo_args.end();
          // A call without a result passes an empty one, which still allows a summary from its
          // arguments.
          cards.push_back(ToolCard(call, todo == todo_args.end() ? call.Arguments : todo->second,
                                   it == results.end() ? "" : it->second->Content));
        }
        rec["toolCalls"] = std::move(cards);
      }
      // Identities are keyed by position in `messages`, not in the output. The two differ as soon
      // as a message is skipped: after one system prompt, the first record shown has index 1.
      if (auto it = identities.find(static_cast<int64_t>(i)); it != identities.end()) {
        rec["messageIndex"] = static_cast<int64_t>(i);
        if (!it->second.MessageSHA256.empty()) rec["messageSha256"] = it->second.MessageSHA256;
        if (!it->second.MessageID.empty()) rec["messageId"] = it->second.MessageID;
      }
    }
    if (m.Role == provider::kRoleTool) {
      if (!m.ToolCallID.empty()) rec["toolCallId"] = m.ToolCallID;
      if (!m.Name.empty()) rec["toolName"] = m.Name;
      ToolResult r = ResultContent(m.Content, !m.ToolCallID.empty());
      // Replaces the full text put in when the record was created; without this line large outputs
      // would go out whole.
      rec["content"] = r.content;
      if (r.archived) rec["toolResultArchived"] = true;
      if (!r.error.empty()) rec["toolResultError"] = r.error;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace vusk::desktop

namespace vusk::desktop {

namespace {

std::string FirstString(const json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "";
}

// The fields may sit under a `compaction` object or directly in the event. A pending record
// carries at most the trigger, and a message count of zero is left out.
json::Value CompactionRecord(const json::Value& v, bool pending) {
  const json::Value& src =
      v.contains("compaction") && v["compaction"].is_object() ? v["compaction"] : v;
  json::Value rec{{"role", "compaction"}, {"content", ""}};
  if (pending) rec["pending"] = true;
  if (std::string t = FirstString(src, {"trigger"}); !t.empty()) rec["trigger"] = t;
  if (!pending) {
    if (auto it = src.find("messages");
        it != src.end() && it->is_number_integer() && it->get<int64_t>() != 0) {
      rec["messages"] = it->get<int64_t>();
    }
    if (std::string t = FirstString(src, {"summary"}); !t.empty()) rec["summary"] = t;
    if (std::string t = FirstString(src, {"archive"}); !t.empty()) rec["archive"] = t;
  }
  return rec;
}

}  // namespace

// The second value turns true at the first object with a nonblank kind or type, even one that
// yields no record, so an empty list can still come from a recognised file.
Result<std::pair<json::Value, bool>> previewEventSessionMessages(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": cannot be read");
  json::Value records = json::Value::array();
  std::map<std::string, std::string> names;
  bool recognised = false;
  std::string line;
  size_t read = 0;
  // The total is tested before a line is read, so the last line may run past 256 MiB. The added 1
  // stands for the newline that getline removes.
  while (read < (256u << 20) && std::getline(in, line)) {
    read += line.size() + 1;
    if (TrimSpace(line).empty()) continue;
    auto v = json::Parse(line, {.max_bytes = 64 << 20, .allow_duplicate_keys = true});
    // An unparsable line, such as one cut off in mid-write, ends the reading, and the records
    // before it are still returned. Valid JSON that is not an object is merely skipped.
    if (!v.ok()) break;
    if (!v->is_object()) continue;
    std::string kind(TrimSpace(FirstString(*v, {"kind"})));
    if (kind.empty()) kind = std::string(TrimSpace(FirstString(*v, {"type"})));
    if (kind.empty()) continue;
    recognised = true;
    if (kind == "phase" || kind == "notice") {
      json::Value rec{{"role", kind}, {"content", FirstString(*v, {"text", "content"})}};
      if (kind == "notice") rec["level"] = v->value("level", "") == "warn" ? "warn" : "info";
      records.push_back(std::move(rec));
    } else if (kind == "model.final") {
      json::Value rec{{"role", "assistant"}, {"content", FirstString(*v, {"content"})}};
      if (std::string r = FirstString(*v, {"reasoning", "reasoningContent"}); !r.empty())
        rec["reasoning"] = r;
      json::Value cards = json::Value::array();
      if (auto it = v->find("toolCalls"); it != v->end() && it->is_array()) {
        for (const json::Value& c : *it) {
          if (!c.is_object()) continue;
          // A call may hold its name and arguments itself or inside a `function` object; its own
          // values come first.
          const json::Value fn = c.contains("function") && c["function"].is_object()
                                     ? c["function"]
                                     : json::Value::object();
          provider::ToolCall call{.ID = FirstString(c, {"id"}), .Name = FirstString(c, {"name"})};
          if (call.Name.empty()) call.Name = FirstString(fn, {"name"});
          call.Arguments = FirstString(c, {"arguments"});
          if (call.Arguments.empty()) call.Arguments = FirstString(fn, {"arguments"});
          // Remembered for results that carry the call id but no tool name.
          if (!call.ID.empty()) names[call.ID] = call.Name;
          cards.push_back(ToolCard(call, call.Arguments, ""));
        }
      }
      if (!cards.empty()) rec["toolCalls"] = std::move(cards);
      records.push_back(std::move(rec));
    } else if (kind == "tool.result") {
      const std::string id = FirstString(*v, {"callId", "toolCallId"});
      const std::string output = FirstString(*v, {"output", "content"});
      // The card of the call gets its result-based summary.
      for (auto r = records.rbegin(); !id.empty() && r != records.rend(); ++r) {
        // The search runs from the newest record back, so a reused id reaches its latest card.
        if (!r->contains("toolCalls")) continue;
        bool found = false;
        for (json::Value& card : (*r)["toolCalls"]) {
          if (card["id"] != id) continue;
          if (!card.contains("summary")) {
            if (std::string sum = historyToolSummary(card["name"], card["arguments"], output);
                !sum.empty()) {
              card["summary"] = sum;
            }
          }
          found = true;
          break;
        }
        if (found) break;
      }
      std::string name = FirstString(*v, {"toolName", "name"});
      if (name.empty() && names.contains(id)) name = names[id];
      json::Value rec{{"role", "tool"}, {"content", ""}};
      if (!id.empty()) rec["toolCallId"] = id;
      if (!name.empty()) rec["toolName"] = name;
      ToolResult res = ResultContent(output, !id.empty());
      rec["content"] = res.content;
      if (res.archived) rec["toolResultArchived"] = true;
      if (!res.error.empty()) rec["toolResultError"] = res.error;
      records.push_back(std::move(rec));
    } else if (kind == "user.message") {
      if (std::string text = FirstString(*v, {"text"}); !text.empty()) {
        records.push_back({{"role", "user"}, {"content", text}});
      }
    } else if (kind == "compaction_started" || kind == "compaction_done") {
      // Start and end each add a record of their own; the finished one does not replace the
      // pending one.
      records.push_back(CompactionRecord(*v, kind == "compaction_started"));
    }
  }
  return std::make_pair(std::move(records), recognised);
}

}  // namespace vusk::desktop
