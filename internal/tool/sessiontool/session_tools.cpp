/*
 * Renders the saved sessions of one directory as text for the model, either as a table or as the
 * transcript of one session. Both tools hold just the directory path, so parallel calls share no
 * changing state. Reading decodes the arguments, normalises the session path, tests it against the
 * directory, then tests the cleanup mark and the file type, and loads the session after those
 * checks pass. truncateRunes bounds message text and call arguments on the way out.
 */
#include "internal/tool/sessiontool/session_tools.h"

#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::sessiontool {
namespace fs = std::filesystem;
namespace {

constexpr size_t kTextCut = 2000;
constexpr size_t kArgsCut = 1200;
// Applies when max_turns is absent, null or negative; an explicit 0 turns the limit off.
constexpr int64_t kDefaultTurns = 50;

std::string BaseName(std::string_view path) { return fs::path(std::string(path)).filename().string(); }

// Year-month-day and hours:minutes in the process's local time zone.
std::string Minutes(sessionfile::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

class ListSessionsTool : public tool::Tool {
 public:
  explicit ListSessionsTool(std::string dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "list_sessions"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "List saved AI conversation sessions. Returns timestamp, model, turn count, preview, and file for each "
           "visible session, newest first. Uses session metadata (branch sidecar timestamps). Use read_session to "
           "view a session's conversation.";
  }
  std::string Schema() const override { return R"({"type":"object","properties":{},"required":[]})"; }

  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override {
    auto listed = sessionfile::ListSessionOrder(dir_);
    if (!listed.ok()) return Error::Wrap("list_sessions", listed.error());
    if (listed->empty()) return "No sessions found.\n";
    std::string out = fmt::format("# Saved Sessions ({} total)\n\n", listed->size());
    out += "| # | Timestamp | Model | Turns | Preview | File\n";
    out += "|---|-----------|-------|-------|-----------------|-----\n";
    int n = 0;
    for (const sessionfile::SessionOrderInfo& s : *listed) {
      const auto [preview, turns] = sessionfile::SessionPreview(s.Path);
      out += fmt::format("| {} | {} | {} | {} | {} | `{}`\n", ++n, Minutes(s.LastActivityAt), modelFromPath(s.Path),
                         turns, preview, BaseName(s.Path));
    }
    out += "\nUse `read_session` with the filename under \"File\" to view the session.\n";
    return out;
  }

 private:
  std::string dir_;
};

struct ReadArgs {
  std::string session;
  std::optional<int64_t> max_turns;
  bool show_tool_results = false;
};

// Null counts as absent, both for the whole argument value and for a single field, so the defaults
// of ReadArgs stay in place. A value that is present must have the right type: the string "5" for
// max_turns is refused, not converted. Unknown fields are ignored.
Result<ReadArgs> DecodeRead(std::string_view raw) {
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  json::Value obj = VUSK_TRY(json::Parse(raw, options));
  if (obj.is_null()) obj = json::Value::object();
  if (!obj.is_object()) return Error::New("arguments must be a JSON object");
  ReadArgs a;
  if (auto it = obj.find("session"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("field \"session\" must be a string");
    a.session = it->get<std::string>();
  }
  if (auto it = obj.find("max_turns"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::New("field \"max_turns\" must be an integer");
    a.max_turns = it->get<int64_t>();
  }
  if (auto it = obj.find("show_tool_results"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("field \"show_tool_results\" must be a boolean");
    a.show_tool_results = it->get<bool>();
  }
  return a;
}

class ReadSessionTool : public tool::Tool {
 public:
  explicit ReadSessionTool(std::string dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "read_session"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Read a saved AI conversation session by file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\"). "
           "Returns a bounded, privacy-safe view: each message truncated to 2000 runes, no reasoning content, no "
           "system prompts, no tool result content (opt-in via show_tool_results). Use list_sessions to discover "
           "available sessions.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["session"] = {{"type", "string"},
                        {"description",
                         "Session file name (e.g. \"20260618-231556.000000000-gpt-4.jsonl\") or full path. Use "
                         "list_sessions to see available sessions."}};
    props["max_turns"] = {{"type", "integer"},
                          {"description", "Maximum user-assistant turns to return (default 50). 0 = no limit."}};
    props["show_tool_results"] = {
        {"type", "boolean"},
        {"description",
         "When true, include tool result content (default false). Tool results may contain secrets, command "
         "output, environment data, or private file contents."}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(json::Value{{"type", "object"}, {"properties", props}, {"required", {"session"}}}).value();
  }

  tool::CallResult Execute(const tool::CallContext&, std::string_view raw) const override {
    auto decoded = DecodeRead(raw);
    if (!decoded.ok()) return Error::Wrap("read_session: invalid args", decoded.error());
    const ReadArgs& a = *decoded;
    // Arguments of null or {} also end here, since DecodeRead leaves session empty for them.
    if (a.session.empty()) return Error::New("read_session: 'session' argument is required");
    const std::string dir = fs::path(dir_).lexically_normal().string();
    // A bare name is joined to the directory; anything with a slash is taken as it stands. So ".."
    // becomes the parent of the directory and "../s.jsonl" stays relative, and after normalising
    // neither lies under an absolute directory such as /d/s.
    std::string path = a.session.find('/') == std::string::npos ? (fs::path(dir_) / a.session).string() : a.session;
    path = fs::path(path).lexically_normal().string();
    // lexically_normal can leave a trailing slash, and /d/s/ would then not match /d/s. The size
    // test keeps the root path from becoming empty.
    auto strip = [](std::string s) {
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    const std::string d = strip(dir), p = strip(path);
    // The slash after the prefix matters: with /d/s as the directory, /d/sx/a shares the first
    // four characters but has x at index 4 and is refused, while /d/s/a passes. The directory
    // itself also passes and is left to the checks below.
    if (!(p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/'))) {
      return Error::New("read_session: path " + Quote(a.session) + " is outside the session directory");
    }
    if (sessionfile::IsCleanupPending(p)) {
      return Error::New("read_session: session " + Quote(BaseName(p)) + " is pending cleanup");
    }
    // A FIFO would block the load, and a link inside the folder could lead out of it.
    if (auto checked = fileutil::OpenRegularFile(p, {.beneath = d}); !checked.ok()) {
      return Error::Wrap("read_session", checked.error());
    }
    auto session = sessionfile::LoadSession(p);
    if (!session.ok()) return Error::Wrap("read_session", session.error());
    const std::vector<provider::Message> messages = (*session)->Snapshot();
    if (messages.empty()) return "Session is empty.\n";
    int64_t limit = kDefaultTurns;
    if (a.max_turns && *a.max_turns >= 0) limit = *a.max_turns;

    std::string out = fmt::format("# Session: {}\n", BaseName(p));
    int64_t turn = 0;
    // Roles without a branch here, system among them, produce no output, and reasoning content is
    // not read at all. A new role stays out of the transcript until it gets a branch.
    for (const provider::Message& m : messages) {
      if (m.Role == provider::kRoleTool) {
        // The heading is written even when the content is withheld, so the model can see that a
        // tool answered.
        out += fmt::format("### Tool Result: {}\n\n", m.Name);
        if (a.show_tool_results && !m.Content.empty()) out += truncateRunes(m.Content, kTextCut) + "\n\n";
      } else if (m.Role == provider::kRoleUser) {
        ++turn;
        // The limit is tested when a user message opens a turn, so the replies and tool calls of
        // the last permitted turn are still shown. With a limit of 2, the third user message
        // writes the notice and ends the loop.
        if (limit > 0 && turn > limit) {
          out += "... (truncated, use max_turns to increase limit)\n";
          break;
        }
        out += fmt::format("## User (turn {})\n{}\n\n", turn, truncateRunes(m.Content, kTextCut));
      } else if (m.Role == provider::kRoleAssistant) {
        if (!m.Content.empty()) {
          // An assistant message before the first user message finds turn at 0 and is labelled
          // turn 1.
          out += fmt::format("## Assistant (turn {})\n{}\n\n", std::max<int64_t>(turn, 1),
                             truncateRunes(m.Content, kTextCut));
        }
        if (!m.ToolCalls.empty()) {
          out += "### Tool Calls\n\n";
          for (const provider::ToolCall& c : m.ToolCalls) {
            out += fmt::format("- `{}({})`\n", c.Name, truncateRunes(c.Arguments, kArgsCut));
          }
          out += "\n";
        }
      }
    }
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace

// Steps through the text by the byte length of each decoded rune, so a cut falls between runes.
// The count is compared before it grows: with limit 3, "abcd" stops at index 3 and gives "abc...",
// while "abc" runs out first and comes back whole. White space at the ends is removed before
// counting and uses up none of the limit.
std::string truncateRunes(std::string_view text, size_t limit) {
  const std::string_view t = TrimSpace(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size(); i += static_cast<size_t>(DecodeRune(t, i).second)) {
    if (count++ == limit) return std::string(t.substr(0, i)) + "...";
  }
  return std::string(t);
}

// Drops the extension and then everything through the second dash:
// "20260618-231556.000000000-gpt-4.jsonl" gives "gpt-4", whose own dash survives. With a single
// dash the part after it is returned, so "20260618-only.jsonl" gives "only".
std::string modelFromPath(std::string_view path) {
  std::string base = BaseName(path);
  // The length test comes first because the subtraction would wrap for a name under six bytes.
  if (base.size() >= 6 && base.compare(base.size() - 6, 6, ".jsonl") == 0) base.resize(base.size() - 6);
  const size_t dash = base.find('-');
  if (dash == std::string::npos) return "(unknown)";
  const std::string rest = base.substr(dash + 1);
  const size_t second = rest.find('-');
  return second == std::string::npos ? rest : rest.substr(second + 1);
}

tool::ToolPtr NewListSessionsTool(std::string session_dir) {
  return std::make_shared<ListSessionsTool>(std::move(session_dir));
}
tool::ToolPtr NewReadSessionTool(std::string session_dir) {
  return std::make_shared<ReadSessionTool>(std::move(session_dir));
}

}  // namespace vusk::sessiontool
