/*
 * Finds past messages in session files on disk and renders the messages around a given one. A
 * search lists the files of its scope, takes their indexes from a cache, ranks the matching
 * documents with BM25 across all those files, and loads again just the sessions whose documents
 * make the final list. The path and message index of a hit can then be passed to Around, which
 * checks the path against the configured folders before loading it. The cache lives as long as the
 * searcher, so later searches reuse the index of a file whose size and time are unchanged.
 */
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/history/history.h"
#include "internal/history/session_index.h"
#include "internal/retrieval/retrieval.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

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

// The kinds a request may name; Search rejects others. Its default set leaves out tool_output,
// which has to be asked for by name.
const std::vector<Kind>& AllKinds() {
  static const std::vector<Kind> kinds = {"user_text", "assistant_text", "tool_input", "tool_error",
                                          "tool_output"};
  return kinds;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Makes the path absolute and folds "." and ".." as text, without resolving links: "/a/b/../c/"
// becomes "/a/c". The trailing slash is removed because lexically_normal keeps it, and Under and
// the duplicate check in sources compare plain strings.
std::string Lexical(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Expects `path` in the form Lexical returns; only the root is normalised here. With root "/a/b"
// the paths "/a/b" and "/a/b/c" are inside but "/a/bc" is not, as the character after the root
// must be a slash. An empty root, meaning a folder that is not configured, contains nothing.
bool Under(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  const std::string r = Lexical(root);
  return path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 &&
                       (r == "/" || path[r.size()] == '/'));
}

// Nanoseconds since the system clock's epoch, converted because the file clock may count from
// another one. `ok` tells a failure apart from a real time of 0. The value orders the sources and,
// with the size, decides whether a cached index is still valid.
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
  int64_t size;
};

// The ".jsonl" regular files of `dir` (links left out); unreadable entries are left out.
std::vector<FileEntry> SessionFiles(const std::string& dir) {
  std::vector<FileEntry> out;
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  // An error while listing ends the loop and keeps the files found so far.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // Only regular files: a FIFO named *.jsonl would block the search, a link could lead out.
    if (!fs::is_regular_file(e.symlink_status(sec)) || sec) continue;
    // A file named just ".jsonl" has no extension for std::filesystem and is skipped too, so paths
    // from here have a non-empty stem.
    if (e.path().extension() != ".jsonl") continue;
    bool ok = false;
    const int64_t mod = ModNanos(e, ok);
    if (!ok) continue;
    const auto size = static_cast<int64_t>(e.file_size(sec));
    if (sec) continue;
    out.push_back({(fs::path(dir) / e.path().filename()).string(), mod, size});
  }
  return out;
}

// The parent named in the metadata record beside a subagent session, trimmed; empty without one.
std::string ParentSession(const std::string& session_path) {
  std::string meta = session_path;
  // The path must end in ".jsonl", which VisibleSubagent checks before calling: "run1.jsonl"
  // becomes "run1.meta.json". A shorter path would make the subtraction wrap around.
  meta.replace(meta.size() - 6, 6, ".meta.json");
  auto text = fileutil::ReadRegularFile(meta, {.max_bytes = kMaxMetaBytes, .follow_links = false});
  if (!text.ok()) return "";
  auto v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) return "";
  auto it = v->find("parentSession");
  if (it == v->end() || !it->is_string()) return "";
  return Trimmed(it->get<std::string>());
}

// A subagent session is hidden by its own state or by its parent's: if its record names parent
// "p", it is left out while "p.jsonl" in `parent_dir` is pending cleanup. Without a readable
// record or a named parent, its own state decides alone. `parent_dir` is the session folder
// itself, not the subagents folder inside it.
bool VisibleSubagent(const std::string& parent_dir, const std::string& path) {
  if (!sessionfile::IsVisibleSession(path)) return false;
  if (path.size() < 6 || path.compare(path.size() - 6, 6, ".jsonl") != 0) return true;
  const std::string parent = ParentSession(path);
  if (parent.empty()) return true;
  return !sessionfile::IsCleanupPending((fs::path(parent_dir) / (parent + ".jsonl")).string());
}

std::string CutRunes(std::string_view text, size_t limit) {
  const std::string_view t = TrimSpace(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size();) {
    // Tested before the next character is decoded, so a text of exactly `limit` characters gets no
    // dots: with limit 3 "abc" stays and "abcd" becomes "abc...". Cutting at a decoded boundary
    // keeps multi-byte characters whole.
    if (count == limit) return std::string(t.substr(0, i)) + "...";
    i += static_cast<size_t>(DecodeRune(t, i).second);
    ++count;
  }
  return std::string(t);
}

// `index` is the message's position in the whole session, not in the window shown, so a reader can
// use it as the message_index of another request. User texts lose the same prefixes here as in the
// index. An assistant message that merely calls tools keeps its bare header, followed by the
// calls.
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
  auto session = VUSK_TRY(sessionfile::LoadSession(path));
  return session->Snapshot();
}

}  // namespace

namespace detail {

std::string StripComposePrefixes(std::string_view text) {
  // Compiled once, on first use. RE2 has no back-references, so a closing tag with any of the
  // three names ends the block. A line break must follow it, otherwise the block stays in the
  // text.
  static const RE2 kPrefix(
      R"((?s)^\s*<(?:memory-update|background-jobs|active-goal)>.*?</(?:memory-update|background-jobs|active-goal)>\s*\n)");
  std::string s(text);
  // One leading block goes per pass, so several stacked blocks are all removed:
  // "<active-goal>x</active-goal>\nhi" ends as "hi".
  while (true) {
    re2::StringPiece match;
    if (!kPrefix.Match(s, 0, s.size(), RE2::ANCHOR_START, &match, 1) || match.empty()) break;
    s.erase(0, match.size());
  }
  s = Trimmed(s);
  // Drops the note up to its first closing bracket: "[Plan mode on] fix it" becomes "fix it".
  // Without a closing bracket the text is kept whole.
  if (s.rfind("[Plan mode", 0) == 0) {
    const size_t close = s.find(']');
    if (close != std::string::npos) s = Trimmed(s.substr(close + 1));
  }
  return s;
}

}  // namespace detail

// A folder that is blank after trimming counts as not configured: it yields no sources and no path
// lies under it. The cache is held by pointer, which lets the const Search fill it.
Searcher::Searcher(Options options)
    : sessionDir_(Trimmed(options.SessionDir)),
      globalSessionDir_(Trimmed(options.GlobalSessionDir)),
      archiveDir_(Trimmed(options.ArchiveDir)),
      cache_(std::make_shared<internal::IndexCache>()) {}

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
      if (mode == 0 && !sessionfile::IsVisibleSession(f.path)) continue;
      // Subagent sessions lie in a folder directly inside `dir`, while the parents they name are
      // looked up in `dir` itself. Archived files, mode 2, pass without a visibility check.
      if (mode == 1 && !VisibleSubagent(dir, f.path)) continue;
      // The first label wins. If the global folder is the same as the project's, its files are
      // listed once, as "project", because the project folders are added first.
      if (!seen.insert(Lexical(f.path)).second) continue;
      out.push_back({f.path, label, f.mod, f.size});
    }
  };
  add(sessionDir_, "project", 0);
  add(sessionDir_, "project", 1);
  if (scope == "global") {
    add(globalSessionDir_, "global", 0);
    add(globalSessionDir_, "global", 1);
    add(archiveDir_, "archive", 2);
  }
  // Newest first; equal times fall back to the path so that the order does not depend on how the
  // directory is listed.
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    return a.path < b.path;
  });
  return out;
}

// Checks the whole request before touching a file: a blank query, a query without terms, an
// unknown scope or an unknown kind is an error. Finding nothing is not an error but an empty list.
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
  // Zero and negative limits become 8, and 50 becomes 20.
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  std::set<Kind> kinds;
  if (req.Kinds.empty()) {
    // A failed tool result is indexed as tool_error and again as tool_output, so a request naming
    // both kinds can return the same message twice.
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
  const std::set<std::string> wanted(terms.begin(), terms.end());
  // Every document of the requested kinds counts towards the number and average length that
  // BM25 weighs with; only those holding a query term are scored.
  struct Candidate {
    size_t source;
    uint32_t doc;
    retrieval::TermCounts counts;
  };
  // Runs parallel to `files`; an entry stays null when its session could not be indexed, and no
  // candidate refers to such an entry. The shared pointers keep the indexes alive even if the
  // cache drops them while the search runs.
  std::vector<std::shared_ptr<const internal::SessionIndex>> indexes(files.size());
  std::vector<Candidate> found;
  int64_t n = 0;
  int64_t total_length = 0;
  for (size_t si = 0; si < files.size(); ++si) {
    if (auto err = ctx.Err()) return *err;
    auto index = cache_->Get(files[si].path, files[si].size, files[si].mod);
    // One unreadable session does not fail the search; it adds neither candidates nor documents to
    // the statistics.
    if (!index.ok()) continue;
    indexes[si] = *index;
    const internal::SessionIndex& idx = **index;
    std::vector<char> allowed(idx.docs.size(), 0);
    for (size_t d = 0; d < idx.docs.size(); ++d) {
      const internal::IndexedDoc& doc = idx.docs[d];
      const bool tool_kind = doc.kind != internal::DocKind::kUserText && doc.kind != internal::DocKind::kAssistantText;
      if (!kinds.contains(internal::KindName(doc.kind))) continue;
      // The tool name narrows the tool kinds alone; user and assistant texts pass whatever the
      // filter is. Documents refused here also stay out of `n` and the average length.
      if (tool_kind && !filter.empty() && filter != doc.tool_name) continue;
      allowed[d] = 1;
      ++n;
      total_length += doc.length;
    }
    // Gathers the counts of all query terms per document, so a document holding three of them
    // becomes one candidate. Postings cover every document of the session, hence the test against
    // `allowed`.
    std::map<uint32_t, retrieval::TermCounts> matched;
    for (const std::string& term : wanted) {
      auto it = idx.postings.find(term);
      if (it == idx.postings.end()) continue;
      for (const auto& [doc, count] : it->second) {
        if (allowed[doc]) matched[doc][term] = count;
      }
    }
    for (auto& [doc, counts] : matched) found.push_back({si, doc, std::move(counts)});
  }
  // Past this point `n` is at least 1, since every candidate was counted in it, and the division
  // below is defined.
  if (found.empty()) return std::vector<Hit>{};

  // Counts documents, not occurrences: a term found five times in one document adds 1. The counts
  // span all files searched, which makes scores from different sessions comparable.
  std::map<std::string, int64_t> df;
  for (const Candidate& c : found) {
    for (const auto& [term, count] : c.counts) ++df[term];
  }
  double average = static_cast<double>(total_length) / static_cast<double>(n);
  if (average <= 0) average = 1;

  struct Ranked {
    Hit hit;
    size_t source;
    uint32_t doc;
  };
  std::vector<Ranked> ranked;
  for (const Candidate& c : found) {
    const internal::IndexedDoc& d = indexes[c.source]->docs[c.doc];
    const double score = retrieval::BM25Score(c.counts, d.length, terms, df, n, average);
    if (score <= 0) continue;
    const Source& src = files[c.source];
    ranked.push_back({{score, src.path, fs::path(src.path).stem().string(), src.label, d.message_index, d.role,
                       internal::KindName(d.kind), d.tool_name, ""},
                      c.source, c.doc});
  }
  // Ties go by path and then message index. For two documents of one message with equal scores,
  // the stable sort keeps index order, so tool_error stays before tool_output.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.hit.Score != b.hit.Score) return a.hit.Score > b.hit.Score;
    if (a.hit.SessionPath != b.hit.SessionPath) return a.hit.SessionPath < b.hit.SessionPath;
    return a.hit.MessageIndex < b.hit.MessageIndex;
  });
  // Needs the sorted list, as the floor is relative to the best score: with a best of 10, hits
  // below 1.5 are dropped.
  ranked = retrieval::KeepTopRelativeScore<Ranked>(std::move(ranked), kRelativeFloor,
                                                   [](const Ranked& r) { return r.hit.Score; });
  if (static_cast<int64_t>(ranked.size()) > limit) ranked.resize(static_cast<size_t>(limit));
  // Only the documents shown are read again, for their snippets.
  std::map<size_t, std::vector<provider::Message>> shown;
  std::vector<Hit> hits;
  for (Ranked& r : ranked) {
    auto it = shown.find(r.source);
    if (it == shown.end()) {
      // Loaded once per session, however many of its documents are shown. If loading fails now, an
      // empty list is stored and the hit is still returned, with a snippet made from empty text.
      auto messages = LoadMessages(files[r.source].path);
      it = shown.emplace(r.source, messages.ok() ? std::move(messages).value() : std::vector<provider::Message>{})
               .first;
    }
    const std::string text = internal::DocText(it->second, indexes[r.source]->docs[r.doc]);
    r.hit.Snippet = retrieval::MakeSnippet(text, query, terms, kMaxSnippet);
    hits.push_back(std::move(r.hit));
  }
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
  // The subagents folder lies inside the session folder, so it must be tested first. In the other
  // order a subagent session would match the session folder and its parent's pending cleanup would
  // go unnoticed.
  if (Under(sub(sessionDir_), path)) {
    visible = VisibleSubagent(sessionDir_, path);
    root = sessionDir_;
  } else if (Under(sessionDir_, path)) {
    visible = sessionfile::IsVisibleSession(path);
    root = sessionDir_;
  } else if (Under(sub(globalSessionDir_), path)) {
    visible = VisibleSubagent(globalSessionDir_, path);
    root = globalSessionDir_;
  } else if (Under(globalSessionDir_, path)) {
    visible = sessionfile::IsVisibleSession(path);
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
  // Zero or a negative number means 3, so a caller cannot ask for no neighbours; anything above 10
  // becomes 10.
  auto clamp = [](int64_t v) { return v <= 0 ? kDefaultAround : std::min(v, kMaxAround); };
  const int64_t from = std::max<int64_t>(0, req.MessageIndex - clamp(req.Before));
  // `to` is exclusive. With 7 messages, index 5 and the defaults, the window runs from 2 to min(7,
  // 9) = 7 and shows messages 2 to 6.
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
  // User and assistant texts carry no tool name, so the key is left out for them.
  if (!hit.ToolName.empty()) v["tool_name"] = hit.ToolName;
  v["snippet"] = hit.Snippet;
  return json::Write(v);
}

}  // namespace vusk::history
