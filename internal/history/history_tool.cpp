/*
 * Offers saved-history search as a read-only tool that takes JSON arguments and answers in plain
 * text. Execute decodes the arguments into Args, picks the operation and passes the request to a
 * shared Searcher; search hits are laid out by FormatHits, while messages around a hit are joined
 * in the order received. Numbers that were not given are passed on as 0, which leaves defaults and
 * limits to the searcher. Errors travel back as values, and only those from decoding get a prefix.
 */
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/history/history.h"

namespace vusk::history {
namespace {

// The default kinds are stated both here and in the schema's "kind" entry, so a change to them has
// to reach both texts.
constexpr std::string_view kDescription =
    "Search saved local session history with lightweight BM25 retrieval, then read messages around a hit. Use "
    "search when past decisions, failed attempts, commands, or tool inputs may help the current task; use around "
    "with a returned session_path and message_index to inspect the nearby transcript. By default it searches user "
    "text, assistant text, tool inputs, and tool errors; normal tool outputs are excluded unless kind includes "
    "tool_output.";

// An absent text stays empty and an absent count stays 0. Only message_index needs to be optional,
// because 0 is a real position, the first message.
struct Args {
  std::string operation, query, scope, tool_name, session_path;
  std::vector<std::string> kind;
  int64_t limit = 0, before = 0, after = 0;
  std::optional<int64_t> message_index;
};

// An absent or null field succeeds and leaves out as it was, so the caller's initial value acts as
// the default. The present flag is set only after a value was read. A number written as a string,
// such as "3", is refused and not converted.
Status ReadInt(const json::Value& obj, const char* key, int64_t& out, bool* present = nullptr) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) {
    return Error::New(fmt::format("field \"{}\" must be an integer", key));
  }
  out = it->get<int64_t>();
  if (present != nullptr) *present = true;
  return Ok();
}

// Follows the same rule as ReadInt: absent or null keeps the value already in out, and a wrong
// type is an error naming the field.
Status ReadStr(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::New(fmt::format("field \"{}\" must be a string", key));
  out = it->get<std::string>();
  return Ok();
}

Result<Args> Decode(std::string_view raw) {
  json::ReadOptions options;
  // A repeated key is accepted and does not fail the call.
  options.allow_duplicate_keys = true;
  json::Value obj = VUSK_TRY(json::Parse(raw, options));
  // A bare null counts as an empty object, so it decodes to all defaults and Execute then asks for
  // the operation.
  if (obj.is_null()) obj = json::Value::object();
  if (!obj.is_object()) return Error::New("arguments must be a JSON object");
  Args a;
  VUSK_TRY(ReadStr(obj, "operation", a.operation));
  VUSK_TRY(ReadStr(obj, "query", a.query));
  VUSK_TRY(ReadStr(obj, "scope", a.scope));
  VUSK_TRY(ReadStr(obj, "tool_name", a.tool_name));
  VUSK_TRY(ReadStr(obj, "session_path", a.session_path));
  if (auto it = obj.find("kind"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("field \"kind\" must be a list of strings");
    for (const json::Value& v : *it) {
      // One wrong element refuses the whole list. A null inside the list is an error too, although
      // a null in place of the list means that no kinds were given.
      if (!v.is_string()) return Error::New("field \"kind\" must be a list of strings");
      a.kind.push_back(v.get<std::string>());
    }
  }
  VUSK_TRY(ReadInt(obj, "limit", a.limit));
  VUSK_TRY(ReadInt(obj, "before", a.before));
  VUSK_TRY(ReadInt(obj, "after", a.after));
  // The flag separates a given 0 from no index at all; a null index leaves it false and counts as
  // missing.
  bool has_index = false;
  int64_t index = 0;
  VUSK_TRY(ReadInt(obj, "message_index", index, &has_index));
  if (has_index) a.message_index = index;
  return a;
}

// Keeps the order of the hits and numbers them from 1. An empty list yields advice for a better
// query instead of a bare heading.
std::string FormatHits(const std::string& query, const std::vector<Hit>& hits) {
  const std::string quoted = json::QuoteString(query);
  if (hits.empty()) {
    return "No saved session history matched " + quoted +
           ".\n\n0 results does not prove the event never happened. Try:\n"
           "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket id, or decision "
           "keyword.\n"
           "2. Widen scope from project to global when cross-project or compacted-history context may matter.\n"
           "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for tool "
           "input/error/output searches.";
  }
  std::string out = "History search results for " + quoted + ":\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    out += fmt::format("\n{}. score={:.3f} source={} session_id={} message_index={} kind={} role={}", i + 1,
                       h.Score, h.Source, h.SessionID, h.MessageIndex, h.Kind, h.Role);
    // Text hits have no tool name, and the field is dropped instead of being printed empty.
    if (!h.ToolName.empty()) out += " tool=" + h.ToolName;
    out += fmt::format("\n   session_path: {}\n   snippet: {}\n", h.SessionPath, h.Snippet);
  }
  out += "\nUse operation=\"around\" with a session_path and message_index to read nearby messages.";
  return std::string(TrimSpace(out));
}

class HistoryTool : public tool::Tool {
 public:
  explicit HistoryTool(std::shared_ptr<const Searcher> searcher) : searcher_(std::move(searcher)) {}
  std::string Name() const override { return "history"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return std::string(kDescription); }

  // Only operation is required, since the other fields depend on which operation is chosen and are
  // checked when it runs. The maximums appear in the descriptions alone, so a larger number is
  // still valid by this schema and reaches the searcher.
  std::string Schema() const override {
    auto str = [](const char* d) { return json::Value{{"type", "string"}, {"description", d}}; };
    auto integer = [](const char* d) { return json::Value{{"type", "integer"}, {"description", d}}; };
    json::Value props = json::Value::object();
    props["operation"] = {{"type", "string"},
                          {"enum", {"search", "around"}},
                          {"description", "search ranks saved history; around returns nearby messages for a search hit."}};
    props["query"] = str("Search query for operation=search.");
    props["scope"] = {{"type", "string"},
                      {"enum", {"project", "global"}},
                      {"description",
                       "project searches the current session directory; global also includes compacted-history "
                       "archives."}};
    // These spellings must equal the ones the searcher knows, because it compares kinds exactly.
    props["kind"] = {{"type", "array"},
                     {"items",
                      {{"type", "string"},
                       {"enum", {"user_text", "assistant_text", "tool_input", "tool_error", "tool_output"}}}},
                     {"description",
                      "History parts to search. Defaults to user_text, assistant_text, tool_input, and tool_error."}};
    props["tool_name"] = str("Optional tool-name filter for tool_input, tool_error, or tool_output.");
    props["limit"] = integer("Maximum search hits to return, default 8, max 20.");
    props["session_path"] = str("Path from a search hit. Required for operation=around.");
    props["message_index"] = integer("Message index from a search hit. Required for operation=around.");
    props["before"] = integer("Messages before message_index for operation=around, default 3, max 10.");
    props["after"] = integer("Messages after message_index for operation=around, default 3, max 10.");
    json::Value schema = {{"type", "object"}, {"properties", props}, {"required", {"operation"}}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(schema).value();
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto decoded = Decode(raw);
    // Puts the prefix before the field error, as in: invalid arguments: field "limit" must be an
    // integer.
    if (!decoded.ok()) return Error::Wrap("invalid arguments", decoded.error());
    const Args& a = *decoded;
    // Blanks around the operation are forgiven but letter case is not: " search " works, while
    // "Search" ends in the unknown operation error, which quotes the text as given.
    const std::string op(TrimSpace(a.operation));
    if (op.empty()) return Error::New("operation is required");
    if (op == "around") {
      if (!a.message_index) return Error::New("message_index is required for operation=around");
      // An error from the searcher returns from Execute here with its text unchanged. An after of
      // 0 cannot ask for no messages, as it looks the same as an absent one and gets the default.
      auto around = VUSK_TRY(searcher_->Around(ctx.ctx, {a.session_path, *a.message_index, a.before, a.after}));
      std::string out = fmt::format("History around {} message_index={}:\n", a.session_path, *a.message_index);
      // Each text brings its own heading, such as "[1 user]"; the line breaks on both sides leave
      // an empty line between messages, and the final one is trimmed below.
      for (const MessageContext& m : around) out += "\n" + m.Text + "\n";
      return std::string(TrimSpace(out));
    }
    if (op == "search") {
      // The query goes on untrimmed, and the same text is repeated in the answer.
      auto hits = VUSK_TRY(searcher_->Search(ctx.ctx, {a.query, a.scope, a.kind, a.tool_name, a.limit}));
      return FormatHits(a.query, hits);
    }
    return Error::New("unknown operation " + Quote(a.operation));
  }

 private:
  std::shared_ptr<const Searcher> searcher_;
};

}  // namespace

// The searcher must not be null, because Execute uses it without a check. The tool shares
// ownership, so the caller may drop its own pointer.
tool::ToolPtr NewTool(std::shared_ptr<const Searcher> searcher) {
  return std::make_shared<HistoryTool>(std::move(searcher));
}

}  // namespace vusk::history
