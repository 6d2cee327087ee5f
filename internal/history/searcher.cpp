#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/agent/listing.h"
#include "internal/agent/session.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/history/history.h"
#include "internal/retrieval/retrieval.h"

namespace vusk::history {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kDefaultLimit = 8;
constexpr int64_t kMaxLimit = 20;
constexpr int64_t kDefaultAround = 3;
constexpr int64_t kMaxAround = 10;
constexpr int64_t kMaxSnippet = 240;
constexpr double kRelativeFloor = 0.15;
constexpr size_t kMessageCut = 2000;
constexpr size_t kSystemCut = 1200;
constexpr size_t kMaxMetaBytes = 1 << 20;  // a subagent's metadata record is a few hundred bytes

const std::vector<Kind>& AllKinds() {
  static const std::vector<Kind> kinds = {"user_text", "assistant_text", "tool_input", "tool_error",
                                          "tool_output"};
  return kinds;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Lexical(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool Under(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  const std::string r = Lexical(root);
  return path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 &&
                       (r == "/" || path[r.size()] == '/'));
}

int64_t ModNanos(const fs::directory_entry& e, bool& ok) {
  std::error_code ec;
  auto t = e.last_write_time(ec);
  ok = !ec;
  if (ec) return 0;
  auto sys = fs::file_time_type::clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

struct FileEntry {
  std::string path;
  int64_t mod;
};

// The ".jsonl" regular files of `dir` (links left out); unreadable entries are left out.
std::vector<FileEntry> SessionFiles(const std::string& dir) {
  std::vector<FileEntry> out;
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // Only regular files: a FIFO named *.jsonl would block the search, a link could lead out.
    if (!fs::is_regular_file(e.symlink_status(sec)) || sec) continue;
    if (e.path().extension() != ".jsonl") continue;
    bool ok = false;
    const int64_t mod = ModNanos(e, ok);
    if (!ok) continue;
    out.push_back({(fs::path(dir) / e.path().filename()).string(), mod});
  }
  return out;
}

// The parent named in the metadata record beside a subagent session, trimmed; empty without one.
std::string ParentSession(const std::string& session_path) {
  std::string meta = session_path;
  meta.replace(meta.size() - 6, 6, ".meta.json");
  auto text = fileutil::ReadRegularFile(meta, {.max_bytes = kMaxMetaBytes, .follow_links = false});
  if (!text.ok()) return "";
  auto v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->find("parentSession");
  if (it == v->end() || !it->is_string()) return "";
  return Trimmed(it->get<std::string>());
}

bool VisibleSubagent(const std::string& parent_dir, const std::string& path) {
  if (!agent::IsVisibleSession(path)) return false;
  if (path.size() < 6 || path.compare(path.size() - 6, 6, ".jsonl") != 0) return true;
  const std::string parent = ParentSession(path);
  if (parent.empty()) return true;
  return !agent::IsCleanupPending((fs::path(parent_dir) / (parent + ".jsonl")).string());
}

bool IsToolError(std::string_view content) {
  const std::string lower = ToLower(TrimSpace(content));
  return lower.rfind("error:", 0) == 0 || lower.rfind("blocked:", 0) == 0 ||
         lower.find("permission denied") != std::string::npos;
}

struct Document {
  size_t source = 0;
  int64_t message_index = 0;
  std::string role;
  Kind kind;
  std::string tool_name;
  std::string text;
  std::map<std::string, int64_t> counts;
  int64_t length = 0;
};

// The messages searched: every one counts towards the number and average length that BM25
// weighs with, but only those holding a query term are kept (with the counts of those terms
// alone), so that a search over years of sessions holds only what can score.
struct Corpus {
  std::set<std::string> query_terms;
  std::vector<Document> docs;
  int64_t count = 0;
  int64_t total_length = 0;
};

void AddDocument(Corpus& corpus, size_t source, int64_t index, const std::string& role, const Kind& kind,
                 const std::string& tool_name, std::string_view text) {
  std::string t = Trimmed(text);
  if (t.empty()) return;
  std::vector<std::string> terms = retrieval::Tokens(t);
  if (terms.empty()) return;
  const auto length = static_cast<int64_t>(terms.size());
  ++corpus.count;
  corpus.total_length += length;
  std::erase_if(terms, [&](const std::string& term) { return !corpus.query_terms.contains(term); });
  if (terms.empty()) return;
  corpus.docs.push_back({source, index, role, kind, tool_name, std::move(t), retrieval::Counts(terms), length});
}

std::string CutRunes(std::string_view text, size_t limit) {
  const std::string_view t = TrimSpace(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size();) {
    if (count == limit) return std::string(t.substr(0, i)) + "...";
    i += static_cast<size_t>(DecodeRune(t, i).second);
    ++count;
  }
  return std::string(t);
}

std::string Render(const provider::Message& m, int64_t index) {
  std::string out;
  if (m.Role == provider::kRoleTool) {
    out = fmt::format("[{} tool {} result]\n{}", index, m.Name, CutRunes(m.Content, kMessageCut));
  } else if (m.Role == provider::kRoleUser) {
    out = fmt::format("[{} user]\n{}", index, CutRunes(detail::StripComposePrefixes(m.Content), kMessageCut));
  } else if (m.Role == provider::kRoleSystem) {
    out = fmt::format("[{} system]\n{}", index, CutRunes(m.Content, kSystemCut));
  } else if (m.Role == provider::kRoleAssistant) {
    out = TrimSpace(m.Content).empty()
              ? fmt::format("[{} assistant]", index)
              : fmt::format("[{} assistant]\n{}", index, CutRunes(m.Content, kMessageCut));
  } else {
    out = fmt::format("[{} {}]\n{}", index, m.Role, CutRunes(m.Content, kMessageCut));
  }
  if (m.Role == provider::kRoleAssistant) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      out += fmt::format("\n[tool call: {}]\n{}", call.Name, CutRunes(call.Arguments, kSystemCut));
    }
  }
  return Trimmed(out);
}

Result<std::vector<provider::Message>> LoadMessages(const std::string& path) {
  auto session = VUSK_TRY(agent::LoadSession(path));
  return session->Snapshot();
}

}  // namespace

namespace detail {

std::string StripComposePrefixes(std::string_view text) {
  static const RE2 kPrefix(
      R"((?s)^\s*<(?:memory-update|background-jobs|active-goal)>.*?</(?:memory-update|background-jobs|active-goal)>\s*\n)");
  std::string s(text);
  while (true) {
    re2::StringPiece match;
    if (!kPrefix.Match(s, 0, s.size(), RE2::ANCHOR_START, &match, 1) || match.empty()) break;
    s.erase(0, match.size());
  }
  s = Trimmed(s);
  if (s.rfind("[Plan mode", 0) == 0) {
    const size_t close = s.find(']');
    if (close != std::string::npos) s = Trimmed(s.substr(close + 1));
  }
  return s;
}

}  // namespace detail

Searcher::Searcher(Options options)
    : sessionDir_(Trimmed(options.SessionDir)),
      globalSessionDir_(Trimmed(options.GlobalSessionDir)),
      archiveDir_(Trimmed(options.ArchiveDir)) {}

std::shared_ptr<const Searcher> NewSearcher(Options options) {
  return std::make_shared<const Searcher>(std::move(options));
}

std::vector<Searcher::Source> Searcher::sources(const std::string& scope) const {
  std::vector<Source> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& dir, const std::string& label, int mode) {
    // mode 0: session directory, 1: subagents folder of `dir`'s parent, 2: archive.
    const std::string folder = mode == 1 ? (dir.empty() ? "" : (fs::path(dir) / "subagents").string()) : dir;
    for (const FileEntry& f : SessionFiles(folder)) {
      if (mode == 0 && !agent::IsVisibleSession(f.path)) continue;
      if (mode == 1 && !VisibleSubagent(dir, f.path)) continue;
      if (!seen.insert(Lexical(f.path)).second) continue;
      out.push_back({f.path, label, f.mod});
    }
  };
  add(sessionDir_, "project", 0);
  add(sessionDir_, "project", 1);
  if (scope == "global") {
    add(globalSessionDir_, "global", 0);
    add(globalSessionDir_, "global", 1);
    add(archiveDir_, "archive", 2);
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    return a.path < b.path;
  });
  return out;
}

Result<std::vector<Hit>> Searcher::Search(const Context& ctx, const SearchRequest& req) const {
  const std::string query = Trimmed(req.Query);
  if (query.empty()) return Error::New("query is required");
  const std::vector<std::string> terms = VUSK_TRY(retrieval::QueryTerms(query));
  std::string scope = Trimmed(req.Scope);
  if (scope.empty()) scope = "project";
  if (scope != "project" && scope != "global") {
    return Error::New(fmt::format("scope must be {} or {}", Quote("project"), Quote("global")));
  }
  int64_t limit = req.Limit;
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  std::set<Kind> kinds;
  if (req.Kinds.empty()) {
    kinds = {"user_text", "assistant_text", "tool_input", "tool_error"};
  } else {
    for (const Kind& k : req.Kinds) {
      if (std::find(AllKinds().begin(), AllKinds().end(), k) == AllKinds().end()) {
        return Error::New("unknown kind " + Quote(k));
      }
      kinds.insert(k);
    }
  }
  const std::string filter = Trimmed(req.ToolName);

  const std::vector<Source> files = sources(scope);
  Corpus corpus{{terms.begin(), terms.end()}, {}, 0, 0};
  for (size_t si = 0; si < files.size(); ++si) {
    if (auto err = ctx.Err()) return *err;
    auto messages = LoadMessages(files[si].path);
    if (!messages.ok()) continue;
    for (size_t i = 0; i < messages->size(); ++i) {
      const provider::Message& m = (*messages)[i];
      const auto idx = static_cast<int64_t>(i);
      if (m.Role == provider::kRoleTool) {
        if (!filter.empty() && filter != m.Name) continue;
        const std::string text = m.Name + " " + m.Content;
        if (kinds.count("tool_error") && IsToolError(m.Content)) {
          AddDocument(corpus, si, idx, m.Role, "tool_error", m.Name, text);
        }
        if (kinds.count("tool_output")) AddDocument(corpus, si, idx, m.Role, "tool_output", m.Name, text);
      } else if (m.Role == provider::kRoleUser) {
        if (kinds.count("user_text") && !TrimSpace(m.Content).empty()) {
          AddDocument(corpus, si, idx, m.Role, "user_text", "", detail::StripComposePrefixes(m.Content));
        }
      } else if (m.Role == provider::kRoleAssistant) {
        if (kinds.count("assistant_text") && !TrimSpace(m.Content).empty()) {
          AddDocument(corpus, si, idx, m.Role, "assistant_text", "", m.Content);
        }
        if (kinds.count("tool_input")) {
          for (const provider::ToolCall& call : m.ToolCalls) {
            if (!filter.empty() && filter != call.Name) continue;
            AddDocument(corpus, si, idx, m.Role, "tool_input", call.Name, call.Name + " " + call.Arguments);
          }
        }
      }
    }
  }
  if (corpus.docs.empty()) return std::vector<Hit>{};

  std::map<std::string, int64_t> df;
  for (const Document& d : corpus.docs) {
    for (const auto& [term, count] : d.counts) ++df[term];
  }
  const int64_t n = corpus.count;
  double average = static_cast<double>(corpus.total_length) / static_cast<double>(n);
  if (average <= 0) average = 1;

  std::vector<Hit> hits;
  for (const Document& d : corpus.docs) {
    const double score = retrieval::BM25Score(d.counts, d.length, terms, df, n, average);
    if (score <= 0) continue;
    const Source& src = files[d.source];
    hits.push_back({score, src.path, fs::path(src.path).stem().string(), src.label, d.message_index, d.role,
                    d.kind, d.tool_name, retrieval::MakeSnippet(d.text, query, terms, kMaxSnippet)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.SessionPath != b.SessionPath) return a.SessionPath < b.SessionPath;
    return a.MessageIndex < b.MessageIndex;
  });
  hits = retrieval::KeepTopRelativeScore<Hit>(std::move(hits), kRelativeFloor, [](const Hit& h) { return h.Score; });
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

Result<std::vector<MessageContext>> Searcher::Around(const Context& ctx, const AroundRequest& req) const {
  const std::string raw = Trimmed(req.SessionPath);
  if (raw.empty()) return Error::New("session_path is required");
  if (req.MessageIndex < 0) return Error::New("message_index must be non-negative");
  const std::string path = Lexical(raw);
  auto sub = [](const std::string& dir) { return dir.empty() ? std::string() : (fs::path(dir) / "subagents").string(); };
  bool visible = false;
  std::string root;
  if (Under(sub(sessionDir_), path)) {
    visible = VisibleSubagent(sessionDir_, path);
    root = sessionDir_;
  } else if (Under(sessionDir_, path)) {
    visible = agent::IsVisibleSession(path);
    root = sessionDir_;
  } else if (Under(sub(globalSessionDir_), path)) {
    visible = VisibleSubagent(globalSessionDir_, path);
    root = globalSessionDir_;
  } else if (Under(globalSessionDir_, path)) {
    visible = agent::IsVisibleSession(path);
    root = globalSessionDir_;
  } else if (Under(archiveDir_, path)) {
    visible = true;
    root = archiveDir_;
  } else {
    return Error::New("session_path is outside the configured history roots");
  }
  if (!visible) return Error::New("session_path is pending cleanup");
  if (auto err = ctx.Err()) return *err;
  // The checked path is the one loaded, and it must be a regular file resolving inside the root
  // it was checked against (a FIFO would block, a link inside the root could lead out of it).
  VUSK_TRY(fileutil::OpenRegularFile(path, {.beneath = root}));
  const std::vector<provider::Message> messages = VUSK_TRY(LoadMessages(path));
  const auto count = static_cast<int64_t>(messages.size());
  if (req.MessageIndex >= count) {
    return Error::New(fmt::format("message_index {} is outside session length {}", req.MessageIndex, count));
  }
  auto clamp = [](int64_t v) { return v <= 0 ? kDefaultAround : std::min(v, kMaxAround); };
  const int64_t from = std::max<int64_t>(0, req.MessageIndex - clamp(req.Before));
  const int64_t to = std::min(count, req.MessageIndex + clamp(req.After) + 1);
  std::vector<MessageContext> out;
  for (int64_t i = from; i < to; ++i) out.push_back({i, Render(messages[static_cast<size_t>(i)], i)});
  return out;
}

Result<std::string> HitJSON(const Hit& hit) {
  json::Value v = json::Value::object();
  v["score"] = hit.Score;
  v["session_path"] = hit.SessionPath;
  v["session_id"] = hit.SessionID;
  v["source"] = hit.Source;
  v["message_index"] = hit.MessageIndex;
  v["role"] = hit.Role;
  v["kind"] = hit.Kind;
  if (!hit.ToolName.empty()) v["tool_name"] = hit.ToolName;
  v["snippet"] = hit.Snippet;
  return json::Write(v);
}

}  // namespace vusk::history
