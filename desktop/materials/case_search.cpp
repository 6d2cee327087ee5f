// The searches over a case's completed materials and over redacted texts, the bounded folder
// listing, the process-wide admission and the bound methods' jobs.
#include "desktop/materials/case_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/cases/case_root.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

// Both searches run the same steps: check the query, gather chunks document by document under size
// and count limits, note what was left out, then rank all the chunks in one call. One reads the
// Markdown copies through a pinned case folder, the other takes redacted texts already in memory
// and fails where the first would usually skip. The job class wraps only the first: it checks
// access, replaces an older search of the same case, waits for a process-wide slot and checks
// access again before and after searching. The context is tested between documents, so a time-out
// or cancel ends a search with an error and not with partial results.
constexpr size_t kDirectoryBatch = 256;
constexpr char kUnavailable[] = "本机案件当前不可用";

// The length is counted after trimming and in characters, so 500 Chinese characters with spaces
// around them still pass. The trimmed text is what the response reports and what is ranked.
Result<std::string> CheckedQuery(std::string_view query) {
  const std::string q(TrimSpace(query));
  if (q.empty()) return Error::New("请输入检索内容");
  if (RuneCount(q) > kMaxCaseSearchQueryRunes) {
    return Error::New(fmt::format("检索内容不能超过 {} 个字符", kMaxCaseSearchQueryRunes));
  }
  return q;
}

// 0 or a negative limit becomes 20, 7 stays 7, and 80 becomes 50.
int ClampedLimit(int limit) { return limit < 1 ? kDefaultCaseSearchLimit : std::min(limit, kMaxCaseSearchLimit); }

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// Counts every skipped material; lists the first 5000.
void Skip(CaseSearchResponse& out, const std::string& name, const std::string& reason, const std::string& message = "") {
  // The count goes on after the list is full: 5,200 skipped materials give skippedCount 5200 and
  // 5,000 rows.
  ++out.skippedCount;
  if (out.skipped.size() < kMaxCaseSearchSkipped) out.skipped.push_back({name, reason, message});
}

// Where the search over several documents stands: what it holds and what it may still take.
struct gathered {
  std::vector<caseSearchChunk> chunks;
  uint64_t bytes = 0;
  int64_t documents = 0;

  // Documents are counted by Take, so skipped materials use up none of the document limit.
  bool Full() const {
    return documents >= static_cast<int64_t>(kMaxCaseSearchDocuments) || chunks.size() >= kMaxCaseSearchChunks;
  }
  // Takes the document's chunks up to the chunk limit; false when that limit cut them.
  bool Take(std::vector<caseSearchChunk> more) {
    ++documents;
    // This cannot wrap below zero, because Take never lets the held chunks pass the limit. With
    // 11,990 held and 25 offered, room is 10: the first 10 are kept and the result is false, yet
    // the document still counts as searched.
    const size_t room = kMaxCaseSearchChunks - chunks.size();
    const bool whole = more.size() <= room;
    if (!whole) more.resize(room);
    std::move(more.begin(), more.end(), std::back_inserter(chunks));
    return whole;
  }
};

}  // namespace

json::Value caseSearchResultJSON(const CaseSearchResult& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["documentId"] = r.documentId;
  v["fileName"] = r.fileName;
  // An empty heading path is written as null, while an empty article number or path, and a false
  // redacted, leave their keys out altogether. A reader of this JSON has to accept both forms.
  if (r.headingPath.empty()) {
    v["headingPath"] = nullptr;
  } else {
    json::Value path = json::Value::array();
    for (const auto& h : r.headingPath) path.push_back(h);
    v["headingPath"] = std::move(path);
  }
  if (!r.articleNumber.empty()) v["articleNumber"] = r.articleNumber;
  v["snippet"] = r.snippet;
  v["score"] = r.score;
  v["rankReason"] = r.rankReason;
  v["charStart"] = r.charStart;
  v["charEnd"] = r.charEnd;
  v["sourceKind"] = r.sourceKind;
  if (!r.sourceRelativePath.empty()) v["sourceRelativePath"] = r.sourceRelativePath;
  if (!r.parsedRelativePath.empty()) v["parsedRelativePath"] = r.parsedRelativePath;
  if (r.redacted) v["redacted"] = true;
  return v;
}

json::Value caseSearchResponseJSON(const CaseSearchResponse& r) {
  json::Value results = json::Value::array();
  for (const auto& item : r.results) results.push_back(caseSearchResultJSON(item));
  json::Value skipped = json::Value::array();
  for (const auto& s : r.skipped) {
    json::Value row = {{"fileName", s.fileName}, {"reason", s.reason}};
    if (!s.message.empty()) row["message"] = s.message;
    skipped.push_back(std::move(row));
  }
  json::Value v = json::Value::object();
  v["query"] = r.query;
  v["results"] = std::move(results);
  v["documentCount"] = r.documentCount;
  v["chunkCount"] = r.chunkCount;
  v["skippedCount"] = r.skippedCount;
  v["skipped"] = std::move(skipped);
  v["truncated"] = r.truncated;
  v["searchedAt"] = r.searchedAt;
  return v;
}

Result<CaseSearchResponse> searchCaseMaterialsContext(const Context& ctx, const std::string& case_root,
                                                      std::string_view query, int limit) {
  if (auto err = caseSearchContextError(ctx)) return *err;
  CaseSearchResponse out;
  out.query = VUSK_TRY(CheckedQuery(query));
  // A copy too large to search is skipped by its size alone, before any of its files is read.
  auto sized = listCompletedCaseMaterialsUpTo(ctx, case_root, kMaxCaseSearchTextBytes);
  // Tested before the listing's own result, so that a listing stopped by a time-out or cancel is
  // reported as such and not as a failed check of the materials.
  if (auto err = caseSearchContextError(ctx)) return *err;
  if (!sized.ok()) return Error::Wrap("核验案件材料完成状态", sized.error());
  const completedCaseMaterials& listed = sized->listed;
  for (const auto& u : listed.unavailable) Skip(out, u.FileName, u.Reason, u.Kind.empty() ? "" : u.Message);
  for (const std::string& n : sized->oversize) Skip(out, n, "file_too_large");

  auto pinned = pinCaseMaterialRoot(case_root);
  if (!pinned.ok()) return Error::Wrap("核验案件材料完成状态", pinned.error());
  gathered held;
  for (const completedCaseMaterial& m : listed.completed) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    // Tested before the next material is looked at, so truncated means that something was really
    // left over: a case whose last document exactly fills the limit is not marked.
    if (held.Full()) {
      out.truncated = true;
      break;
    }
    const std::string& n = m.FileName;
    // The size first, so an oversize copy is never read.
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in the copy's place is not a regular file
    // and is skipped here.
    if (::lstat(m.MarkdownPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Skip(out, n, "unreadable_or_empty");
      continue;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxCaseSearchTextBytes) {
      Skip(out, n, "file_too_large");
      continue;
    }
    // The loop goes on after this skip, since a smaller copy may still fit: with 60 MiB held, a 6
    // MiB copy is skipped and a later 3 MiB one is taken.
    if (held.bytes + static_cast<uint64_t>(st.st_size) > kMaxCaseSearchTotalBytes) {
      Skip(out, n, "coverage_limit");
      out.truncated = true;
      continue;
    }
    // The careful read through the pinned case folder: a regular file, valid UTF-8.
    auto text = readCaseRedactionDocumentPinned(*pinned, n + ".md");
    if (!text.ok() || Blank(*text) || text->find('\0') != std::string::npos) {
      Skip(out, n, "unreadable_or_empty");
      continue;
    }
    // The copy may have grown between the look and the read.
    if (text->size() > kMaxCaseSearchTextBytes) {
      Skip(out, n, "file_too_large");
      continue;
    }
    if (held.bytes + text->size() > kMaxCaseSearchTotalBytes) {
      Skip(out, n, "coverage_limit");
      out.truncated = true;
      continue;
    }
    const caseSearchDocument doc{.documentID = caseSearchHash(n),
                                 .fileName = n,
                                 .sourceKind = "original",
                                 .sourceRelativePath = "案件材料/原始材料/" + n,
                                 .parsedRelativePath = "案件材料/解析结果/" + n + ".md"};
    // The copy's title and machine-made header are no part of her material: a hit shows its own
    // headings only.
    const std::string_view body = caseMaterialMarkdownBody(*text);
    auto chunks = VUSK_TRY(chunkCaseSearchDocument(ctx, doc, body));
    // Offsets still count from the start of the copy.
    const auto before = static_cast<int64_t>(RuneCount(std::string_view(*text).substr(0, body.data() - text->data())));
    // The subtraction above needs body to be a view into text itself, not a copy. The shift is in
    // characters, not bytes: after a header of 40 characters, a chunk at 10 to 200 becomes 50 to
    // 240.
    for (caseSearchChunk& c : chunks) {
      c.charStart += before;
      c.charEnd += before;
    }
    // The whole copy is charged, header included, and also when it yields no chunks, because the
    // total bounds what is read and not what is found.
    held.bytes += text->size();
    if (chunks.empty()) {
      Skip(out, n, "no_searchable_text");
      continue;
    }
    // The chunks that fitted stay and are ranked; only the rest of this document and the materials
    // after it are left out.
    if (!held.Take(std::move(chunks))) {
      out.truncated = true;
      break;
    }
  }
  out.results = VUSK_TRY(rankCaseSearchChunks(ctx, held.chunks, out.query, ClampedLimit(limit)));
  out.documentCount = held.documents;
  // The chunks searched, not the hits returned, which the limit may have cut to far fewer.
  out.chunkCount = static_cast<int64_t>(held.chunks.size());
  out.searchedAt = caseMaterialLocalTime();
  return out;
}

Result<CaseSearchResponse> searchAuditedCaseMaterialsContext(const Context& ctx, std::string_view query, int limit,
                                                             const std::vector<std::string>& texts) {
  if (auto err = caseSearchContextError(ctx)) return *err;
  CaseSearchResponse out;
  out.query = VUSK_TRY(CheckedQuery(query));
  // An empty list is an error, so that a search over nothing cannot pass for one without hits.
  if (texts.empty()) return Error::New("脱敏副本覆盖为空，无法继续法律调研");
  gathered held;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto err = caseSearchContextError(ctx)) return *err;
    // Numbered by place in the list, from 1, whatever was skipped before: if text 2 is too large,
    // the next is still 脱敏材料 3 and its ID is still hashed from "redacted:3".
    const size_t k = i + 1;
    const std::string& text = texts[i];
    const std::string name = fmt::format("脱敏材料 {}", k);
    if (Blank(text) || !IsValidUtf8(text) || text.find('\0') != std::string::npos) {
      return Error::New(fmt::format("第 {} 份脱敏副本内容无效", k));
    }
    // One large copy never blocks the case: it is skipped as its original would be.
    if (text.size() > kMaxCaseSearchTextBytes) {
      Skip(out, name, "file_too_large");
      continue;
    }
    if (held.bytes + text.size() > kMaxCaseSearchTotalBytes) {
      Skip(out, name, "coverage_limit");
      out.truncated = true;
      continue;
    }
    const caseSearchDocument doc{.documentID = caseSearchHash(fmt::format("redacted:{}", k)),
                                 .fileName = name,
                                 .sourceKind = "redacted"};
    auto chunks = VUSK_TRY(chunkCaseSearchDocument(ctx, doc, caseMaterialMarkdownBody(text)));
    held.bytes += text.size();
    if (chunks.empty()) return Error::New(fmt::format("第 {} 份脱敏副本没有可检索文字", k));
    // Tested before Take, so Take never cuts here and its result can be ignored. Too many chunks
    // fail this search, where the search over the originals would shorten its coverage.
    if (held.chunks.size() + chunks.size() > kMaxCaseSearchChunks) return Error::New("脱敏副本分块超过法律调研安全上限");
    held.Take(std::move(chunks));
  }
  out.results = VUSK_TRY(rankCaseSearchChunks(ctx, held.chunks, out.query, ClampedLimit(limit)));
  // Set on the finished results, so that each is marked as redacted and carries no path, whatever
  // the ranking filled in.
  for (auto& r : out.results) {
    r.redacted = true;
    r.sourceKind = "redacted";
    r.sourceRelativePath.clear();
    r.parsedRelativePath.clear();
  }
  out.documentCount = held.documents;
  out.chunkCount = static_cast<int64_t>(held.chunks.size());
  out.searchedAt = caseMaterialLocalTime();
  return out;
}

Result<caseSearchDirectory> readCaseSearchDirectory(const Context& ctx, const std::string& folder) {
  // O_NOFOLLOW refuses a folder whose last path component is a symbolic link, and O_DIRECTORY
  // refuses anything that is not a folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", folder, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno. The descriptor is closed by hand only on
    // this path: once fdopendir succeeds it belongs to the stream, and closedir closes it.
    const int err = errno;
    ::close(fd);
    return fileutil::OsError("opendir", folder, err);
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_on_exit{d};
  caseSearchDirectory out;
  for (size_t batch = 0;; ++batch) {
    // The context is tested at entries 0, 256, 512 and so on, which keeps a huge folder
    // cancellable without a test for each name.
    if (batch % kDirectoryBatch == 0) {
      if (auto err = caseSearchContextError(ctx)) return *err;
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fileutil::OsError("readdir", folder, errno);
      return out;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Reached only with one more name in hand, so a folder of exactly 25,000 entries is not marked
    // as cut.
    if (out.names.size() >= kMaxCaseSearchDirectoryEntries) {
      out.cut = true;
      return out;
    }
    out.names.push_back(name);
  }
}

bool caseSearchAdmission::Acquire(const Context& ctx) {
  // Registered before the lock is taken, and so dropped after it is released, since the callback
  // takes the same mutex. That locking matters: without it a cancel could fall between a waiter's
  // test and its sleep, and the wake-up would be lost.
  Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  --waiting_;
  // An ended context wins even when a slot is free. No slot is taken then, so Release may be
  // called only after true was returned.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void caseSearchAdmission::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  // Wakes all waiters: a single wake-up could go to one whose context has ended, which leaves
  // without the slot while another sleeps on beside it.
  cv_.notify_all();
}

size_t caseSearchAdmission::Available() {
  std::lock_guard lock(mu_);
  return free_;
}

size_t caseSearchAdmission::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

caseSearchAdmission& caseSearchSlots() {
  // Allocated once and never destroyed, so a search still running while the process exits does not
  // meet a destroyed mutex.
  static caseSearchAdmission* slots = new caseSearchAdmission(2);
  return *slots;
}

Result<CaseSearchResponse> caseSearchJobs::Search(const AuthSession& session, const Context& parent,
                                                  std::string_view root, std::string_view query, int limit) {
  auto checked = requireOwnedProject(session, root);
  if (!checked.ok()) return Error::New(kUnavailable);
  const ownedProjectAccess access = std::move(*checked);
  // The clock starts before the wait for a slot, so a search that waits 10 of its 15 seconds has 5
  // left to run.
  auto [ctx, cancel] = Context::WithTimeout(parent, limit_);
  auto mine = std::make_shared<job>(job{cancel, access});
  std::shared_ptr<job> older;
  {
    std::lock_guard lock(mu_);
    older = std::exchange(jobs_[access.Root], mine);
  }
  // Cancelled after mu_ is released, because cancelling can run callbacks that take other locks,
  // such as the one Acquire registers.
  if (older) older->cancel();
  // Every way out ends the context and drops the registration while it is still this job's.
  struct leave {
    caseSearchJobs& jobs;
    const std::shared_ptr<job>& mine;
    ~leave() {
      mine->cancel();
      std::lock_guard lock(jobs.mu_);
      // A newer search may have taken this root's entry by now. Erasing it unchecked would leave
      // that search running where Cancel could not find it.
      auto it = jobs.jobs_.find(mine->access.Root);
      if (it != jobs.jobs_.end() && it->second == mine) jobs.jobs_.erase(it);
    }
  } on_exit{*this, mine};
  caseSearchAdmission& slots = caseSearchSlots();
  // Acquire returns false only once the context has ended, so there is an error here to
  // dereference.
  if (!slots.Acquire(ctx)) return *caseSearchContextError(ctx);
  // Given back on every way out, a refused re-check included.
  struct slot {
    caseSearchAdmission& slots;
    ~slot() { slots.Release(); }
  } admitted{slots};
  // Access may have changed during the wait for a slot, so it is checked again before any material
  // is read, and once more below before results are handed out.
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  auto result = searchCaseMaterialsContext(ctx, access.Root, query, limit);
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  return result;
}

Result<bool> caseSearchJobs::Cancel(const AuthSession& session, std::string_view root) {
  auto access = requireOwnedProject(session, root);
  if (!access.ok()) return Error::New(kUnavailable);
  // A shared copy keeps the job alive after the lock is dropped, even if its search ends and
  // erases the entry meanwhile.
  std::shared_ptr<job> found;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(access->Root);
    if (it != jobs_.end()) found = it->second;
  }
  // A search started under another account, sign-in or case is left running and reported as
  // nothing to cancel.
  if (!found || found->access.AccountKey != access->AccountKey ||
      found->access.AuthGeneration != access->AuthGeneration || found->access.CaseID != access->CaseID) {
    return false;
  }
  if (!revalidateOwnedProject(session, *access).ok()) return Error::New(kUnavailable);
  // This only signals the search and does not wait for it to stop; the search removes its own
  // entry on its way out.
  found->cancel();
  return true;
}

}  // namespace vusk::desktop
