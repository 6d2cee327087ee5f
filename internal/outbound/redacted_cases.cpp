/*
 * Maps paths to the redacted cases whose folders they touch and rewrites text with those cases'
 * guards. A RedactedCases builds its folder list and combined word guard in its constructor; its
 * methods then only read them, comparing cleaned and link-resolved paths with the list. The
 * installed set and the offline folders sit in atomic shared pointers, so an install swaps the
 * whole value while a reader keeps the snapshot it loaded. Installing stores the new set before it
 * runs the watchers, which therefore see it.
 */
#include "internal/outbound/redacted_cases.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/outbound/request_filter.h"

namespace vusk::outbound {
namespace {

// Both paths must already be cleaned. Looking for a slash after the prefix keeps siblings apart:
// "/cases/ab" starts with "/cases/a" but has 'b' at that index. The root needs its own branch,
// since in "/x" the character after "/" is 'x'.
bool Beneath(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Links resolved as far as the path exists; the rest kept as it is.
std::string Real(const std::string& abs) {
  std::string head = abs;
  std::string tail;
  while (!head.empty() && head != "/") {
    // For "/c/link/new/a.md", where "/c/link" leads to "/data/a" and "new" does not exist, two
    // steps up leave the tail "new/a.md" and give "/data/a/new/a.md".
    if (std::optional<std::string> real = fileutil::RealPath(head)) {
      return fileutil::CleanPath(*real + (tail.empty() ? "" : "/" + tail));
    }
    const std::string base = fileutil::Base(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = fileutil::Dir(head);
  }
  return abs;
}

std::vector<Term> AllWords(const std::vector<RedactedCase>& cases) {
  std::vector<Term> out;
  for (const RedactedCase& c : cases) {
    if (c.guard) out.insert(out.end(), c.guard->terms().begin(), c.guard->terms().end());
  }
  return out;
}

std::atomic<std::shared_ptr<const RedactedCases>>& Installed() {
  static std::atomic<std::shared_ptr<const RedactedCases>> cases;
  return cases;
}

std::atomic<std::shared_ptr<const std::vector<std::string>>>& Offline() {
  static std::atomic<std::shared_ptr<const std::vector<std::string>>> folders;
  return folders;
}

}  // namespace

// words_ is built from cases_, not from the moved-from parameter; this works because the class
// declares cases_ first. Empty and relative roots are skipped.
RedactedCases::RedactedCases(std::vector<RedactedCase> cases)
    : cases_(std::move(cases)), words_(AllWords(cases_), false) {
  for (size_t i = 0; i < cases_.size(); ++i) {
    for (const std::string& root : cases_[i].roots) {
      if (root.empty() || root[0] != '/') continue;
      const std::string clean = fileutil::CleanPath(root);
      folders_.push_back({clean, i});
      // Both entries carry the same index, so either spelling of the folder leads to the same
      // case.
      if (std::string real = Real(clean); real != clean) folders_.push_back({std::move(real), i});
    }
  }
}

// The pointers returned point into cases_ and last no longer than this object. A case matched
// through several folders is listed once.
std::vector<const RedactedCase*> RedactedCases::Reached(std::string_view path) const {
  std::vector<const RedactedCase*> out;
  if (path.empty() || path[0] != '/' || folders_.empty()) return out;
  const std::string clean = fileutil::CleanPath(path);
  const std::string real = Real(clean);
  for (const Folder& f : folders_) {
    const bool reached = Beneath(clean, f.path) || Beneath(real, f.path) || Beneath(f.path, clean) ||
                         Beneath(f.path, real);
    const RedactedCase* c = &cases_[f.index];
    if (reached && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// Ownership goes by case, not by folder: if one case has roots "/c/a" and "/s/x", working in
// "/c/a/sub" leaves both out of the result. An empty or relative work_dir owns nothing, so every
// folder is returned.
std::vector<std::string> RedactedCases::FoldersHiddenFrom(std::string_view work_dir) const {
  const std::string work = work_dir.empty() || work_dir[0] != '/' ? std::string() : Real(fileutil::CleanPath(work_dir));
  std::vector<size_t> own;
  for (const Folder& f : folders_) {
    if (!work.empty() && Beneath(work, f.path)) own.push_back(f.index);
  }
  std::vector<std::string> out;
  for (const Folder& f : folders_) {
    if (std::find(own.begin(), own.end(), f.index) != own.end()) continue;
    if (std::find(out.begin(), out.end(), f.path) == out.end()) out.push_back(f.path);
  }
  return out;
}

std::string RedactedCases::Redact(std::string_view text, const std::vector<const RedactedCase*>& reached) const {
  std::string out(text);
  for (const RedactedCase* c : reached) {
    // One unreadable case replaces the whole text, even when earlier guards have already rewritten
    // it.
    if (c != nullptr && !c->unreadable.empty()) return std::string(kUnreadableCaseText);
    if (c != nullptr && c->guard) out = c->guard->Redact(out);
  }
  return words_.Redact(out);
}

json::Value RedactedCasesJSON(const std::vector<RedactedCase>& cases) {
  json::Value list = json::Value::array();
  for (const RedactedCase& c : cases) {
    json::Value terms = json::Value::array();
    if (c.guard) {
      for (const Term& t : c.guard->terms()) terms.push_back({{"text", t.text}, {"replacement", t.replacement}});
    }
    list.push_back({{"name", c.name}, {"roots", c.roots}, {"terms", std::move(terms)}});
  }
  return {{"cases", std::move(list)}};
}

// A missing key falls back to null and fails the same type test as a wrong type. One bad entry
// refuses the whole list; an empty terms list is accepted.
Result<std::vector<RedactedCase>> RedactedCasesFromJSON(const json::Value& v) {
  const Error bad = Error::New("redacted cases: malformed");
  if (!v.is_object() || !v.contains("cases") || !v["cases"].is_array()) return bad;
  std::vector<RedactedCase> out;
  for (const json::Value& c : v["cases"]) {
    if (!c.is_object() || !c.value("name", json::Value()).is_string() || !c.value("roots", json::Value()).is_array() ||
        !c.value("terms", json::Value()).is_array() || c["roots"].empty()) {
      return bad;
    }
    RedactedCase one{.name = c["name"].get<std::string>()};
    for (const json::Value& r : c["roots"]) {
      if (!r.is_string() || r.get<std::string>().empty() || r.get<std::string>()[0] != '/') return bad;
      one.roots.push_back(r.get<std::string>());
    }
    std::vector<Term> terms;
    for (const json::Value& t : c["terms"]) {
      if (!t.is_object() || !t.value("text", json::Value()).is_string() ||
          !t.value("replacement", json::Value()).is_string()) {
        return bad;
      }
      terms.push_back({t["text"].get<std::string>(), t["replacement"].get<std::string>()});
    }
    one.guard = std::make_shared<const Guard>(std::move(terms));
    out.push_back(std::move(one));
  }
  return out;
}

namespace {

std::mutex& WatchersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& Watchers() {  // under WatchersMu
  static std::vector<std::function<void()>> watchers;
  return watchers;
}

}  // namespace

void InstallRedactedCases(std::shared_ptr<const RedactedCases> cases) {
  Installed().store(std::move(cases));
  EnsureRequestFilter();
  std::vector<std::function<void()>> watchers;
  {
    // The list is copied under the lock and run after its release, so a watcher may itself call
    // WatchRedactedCases without deadlock.
    std::lock_guard lock(WatchersMu());
    watchers = Watchers();
  }
  for (const auto& watcher : watchers) watcher();
}

void WatchRedactedCases(std::function<void()> watcher) {
  std::lock_guard lock(WatchersMu());
  Watchers().push_back(std::move(watcher));
}

std::shared_ptr<const RedactedCases> ProcessRedactedCases() { return Installed().load(); }

void InstallOfflineCommandFolders(std::vector<std::string> folders) {
  for (std::string& f : folders) f = fileutil::CleanPath(f);
  Offline().store(std::make_shared<const std::vector<std::string>>(std::move(folders)));
}

bool CommandsOffline(std::string_view work_dir) {
  const auto folders = Offline().load();
  if (!folders || folders->empty() || work_dir.empty() || work_dir[0] != '/') return false;
  const std::string clean = fileutil::CleanPath(work_dir);
  const std::string real = Real(clean);
  // Unlike Reached, this looks one way only: with "/c/a" installed, "/c/a/sub" matches and "/c"
  // does not.
  return std::any_of(folders->begin(), folders->end(),
                     [&](const std::string& f) { return Beneath(clean, f) || Beneath(real, f); });
}

}  // namespace vusk::outbound
