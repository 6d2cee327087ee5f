#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/domainstore/document.h"
#include "internal/domainstore/domainstore.h"
#include "internal/domainstore/private_files.h"
#include "internal/domainstore/record_checks.h"
#include "internal/base/json_raw.h"
#include "internal/domainstore/validate.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::domainstore {

struct LoadedDomain {
  std::string Format;
  std::string Domain;
  int64_t Version = 0;
  uint64_t Revision = 0;
  TableMap Tables;
  uint64_t ContentID = 0;
  // By table, what the check of each record kept (in the records' order); a table may have
  // none.
  std::map<std::string, std::vector<Decoding>> Decodings;
  // The text of the records with a decoding: what the decodings cost is taken as twice that.
  size_t DecodedBytes = 0;
};

struct StoreState {
  std::string path;
  Spec spec;
  std::shared_ptr<std::mutex> mu;  // shared by every store of `path`; guards the file
  std::vector<domainPathIdentity> ancestors;
  std::function<void()> before_publish;
  // The bytes last read and what they decoded and validated to, under `mu`. A file read again
  // with the very same bytes gives the same domain, so the decoding and the record checks are
  // not run twice (opening a store and then reading its snapshot read it twice).
  mutable std::shared_ptr<const std::string> cached_bytes;
  mutable std::shared_ptr<const LoadedDomain> cached;
  // Where the process keeps this file's decoding for every store of it; empty when the
  // spec shares no checks.
  std::string shared_key;
};

namespace {

using fileutil::OsError;

constexpr uint64_t kExhaustedRevision = std::numeric_limits<uint64_t>::max();

// Decoded files whose spec shares its checks, by canonical path and check key: the bytes and
// what they decoded to. A few files only (each costs about twice its size), least recently
// used out first.
class SharedLoads {
 public:
  static SharedLoads& Get() {
    static auto* loads = new SharedLoads();
    return *loads;
  }
  // The decoding kept for `key`, when it was made of `bytes`; otherwise null, and `*earlier`
  // (when given) is what was kept for other bytes, if anything.
  std::shared_ptr<const LoadedDomain> Find(const std::string& key, const std::string& bytes,
                                           std::shared_ptr<const LoadedDomain>* earlier) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (*it->bytes != bytes) {
        if (earlier) *earlier = it->domain;
        return nullptr;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().domain;
    }
    return nullptr;
  }
  void Keep(const std::string& key, std::shared_ptr<const std::string> bytes,
            std::shared_ptr<const LoadedDomain> domain) {
    std::lock_guard lock(mu_);
    entries_.remove_if([&](const Entry& e) { return e.key == key; });
    const size_t cost = Cost(*bytes, *domain);
    if (cost > kBytes) return;
    entries_.push_front(Entry{key, std::move(bytes), std::move(domain), cost});
    size_t total = 0, kept = 0;
    auto it = entries_.begin();
    for (; it != entries_.end() && kept < kEntries && total + it->cost <= kBytes; ++it, ++kept) {
      total += it->cost;
    }
    entries_.erase(it, entries_.end());
  }

 private:
  // At most this many files costing together this many bytes (see Cost).
  static constexpr size_t kEntries = 8;
  static constexpr size_t kBytes = 64u << 20;
  // The file's bytes, and its checks' decodings at twice the text they decoded.
  static size_t Cost(const std::string& bytes, const LoadedDomain& domain) {
    return bytes.size() + 2 * domain.DecodedBytes;
  }
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const LoadedDomain> domain;
    size_t cost = 0;
  };
  std::mutex mu_;  // guards entries_
  std::list<Entry> entries_;
};

uint64_t NextContentID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// One mutex per canonical path for the life of the process.
std::shared_ptr<std::mutex> MutexFor(const std::string& path) {
  static std::mutex registry_mu;  // guards registry
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::string> ReadDomainBytes(const StoreState& s, const std::string& q, bool* missing) {
  *missing = false;
  const std::string& path = s.path;
  const size_t limit = DomainSizeLimit();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return Error::Wrap("inspect domain " + q, OsError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::New("domain " + q + " medium is not a regular file");
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > limit) {
    return Error::New("domain " + q + " medium size is invalid");
  }
  if (auto st = ChmodNoFollow(path, 0600); !st) {
    return Error::Wrap("secure domain " + q, std::move(st).error());
  }
  int fd = OpenWithoutLinks(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Error::Wrap("read domain " + q, OsError("open", path, errno));
  struct stat opened, again;
  if (fstat(fd, &opened) != 0 || lstat(path.c_str(), &again) != 0 || S_ISLNK(again.st_mode) ||
      !S_ISREG(opened.st_mode) || !SameFile(opened, again)) {
    close(fd);
    return Error::New("domain " + q + " medium changed while opening",
                      std::string(kMediumChangedCode));
  }
  std::string data;
  data.resize(std::min<size_t>(static_cast<size_t>(opened.st_size), limit) + 1);
  size_t got = 0;
  bool failed = false;
  while (got < limit + 1) {
    if (got == data.size()) data.resize(std::min(limit + 1, data.size() * 2));
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (close(fd) != 0) failed = true;
  if (failed || got > limit) {
    return Error::New("read domain " + q + ": medium changed or exceeded limit");
  }
  data.resize(got);
  if (lstat(path.c_str(), &again) != 0 || S_ISLNK(again.st_mode) || !SameFile(opened, again)) {
    return Error::New("domain " + q + " medium changed while reading",
                      std::string(kMediumChangedCode));
  }
  return data;
}

// A read that met another process's publication (the path now names the file that replaced the
// one opened) is read again, up to eight times with pauses of 1, 2, 4 … 64 ms, so a reader on a
// busy machine is not refused because a writer keeps publishing; the error stands after that.
Result<std::string> ReadSettledDomainBytes(const StoreState& s, const std::string& q, bool* missing) {
  for (int attempt = 1;; ++attempt) {
    auto data = ReadDomainBytes(s, q, missing);
    if (data.ok() || attempt == 8 || !data.error().Has(kMediumChangedCode)) return data;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << (attempt - 1)));
  }
}

Result<std::shared_ptr<const LoadedDomain>> loadLocked(const StoreState& s) {
  const Spec& spec = s.spec;
  const std::string q = Quote(spec.Name);
  VUSK_TRY(verifyAncestorIdentities(s.ancestors));
  bool missing = false;
  std::string data = VUSK_TRY(ReadSettledDomainBytes(s, q, &missing));
  if (missing) {
    s.cached.reset();
    s.cached_bytes.reset();
    auto empty = std::make_shared<LoadedDomain>(LoadedDomain{std::string(kFormat), spec.Name, spec.Version, 0, {}});
    for (const auto& [name, _] : spec.Tables) empty->Tables[name];
    return std::shared_ptr<const LoadedDomain>(std::move(empty));
  }
  VUSK_TRY(verifyAncestorIdentities(s.ancestors));
  if (s.cached && data == *s.cached_bytes) return s.cached;
  // With checks that judge a record by its text alone, a record that stands as it stood in the
  // last decoding of this file has its verdict already.
  std::shared_ptr<const LoadedDomain> earlier;
  if (!s.shared_key.empty()) {
    earlier = s.cached;
    if (auto kept = SharedLoads::Get().Find(s.shared_key, data, &earlier)) {
      s.cached = kept;
      s.cached_bytes = std::make_shared<const std::string>(std::move(data));
      return kept;
    }
  }
  auto decoded = DecodeDiskState(data);
  if (!decoded) {
    if (decoded.error().Has(kTrailingDataCode)) {
      return Error::New("malformed domain " + q + ": trailing data");
    }
    return Error::Wrap("malformed domain " + q, std::move(decoded).error());
  }
  DiskState& d = *decoded;
  if (d.Format != kFormat || d.Domain != spec.Name) {
    return Error::New("domain identity mismatch: got " + Quote(d.Format) + "/" + Quote(d.Domain));
  }
  if (d.Version != spec.Version) {
    return Error::New("domain " + q + " version mismatch: stored " + std::to_string(d.Version) +
                      ", expected " + std::to_string(spec.Version));
  }
  if (d.Revision == kExhaustedRevision) return Error::New("domain " + q + " revision is exhausted");
  if (!d.Tables.has_value()) return Error::New("domain " + q + " has no tables");
  for (const auto& [name, _] : *d.Tables) {
    if (spec.Tables.count(name) == 0) {
      return Error::New("domain " + q + " contains undeclared table " + Quote(name));
    }
  }
  LoadedDomain out{std::move(d.Format), std::move(d.Domain), d.Version, d.Revision, {}};
  // The checks run after the walk (on several threads for a domain that shares its checks); an
  // error found by the walk stands only when every check before it passed, as in a walk that
  // checked each record on its way.
  std::vector<RecordCheck> checks;
  const auto refuse = [&](Error e) -> Error {
    Status st = runRecordChecks(checks, !s.shared_key.empty());
    return st.ok() ? std::move(e) : std::move(st).error();
  };
  for (const auto& [name, validator] : spec.Tables) {
    auto it = d.Tables->find(name);
    if (it == d.Tables->end()) {
      return refuse(Error::New("domain " + q + " is missing table " + Quote(name)));
    }
    if (!it->second.has_value()) {
      return refuse(Error::New("domain " + q + " table " + Quote(name) + " is null"));
    }
    const RecordMap& records = out.Tables[name] = std::move(*it->second);
    std::vector<Decoding>& kept = out.Decodings[name];
    kept.resize(records.size());
    const RecordMap* judged = nullptr;
    const std::vector<Decoding>* judged_kept = nullptr;
    if (earlier) {
      auto t = earlier->Tables.find(name);
      if (t != earlier->Tables.end()) judged = &t->second;
      auto k = earlier->Decodings.find(name);
      if (k != earlier->Decodings.end() && judged && k->second.size() == judged->size()) judged_kept = &k->second;
    }
    auto prior = judged ? judged->begin() : RecordMap::const_iterator{};
    size_t prior_index = 0;
    size_t index = 0;
    for (const auto& [key, record] : records) {
      Decoding& slot = kept[index++];
      if (auto st = validateRecordKey(key); !st) {
        return refuse(Error::Wrap("domain " + q + " table " + Quote(name), std::move(st).error()));
      }
      if (judged) {
        while (prior != judged->end() && prior->first < key) ++prior, ++prior_index;
        if (prior != judged->end() && prior->first == key && prior->second == record) {
          if (judged_kept) slot = (*judged_kept)[prior_index];
          continue;
        }
      }
      checks.push_back(RecordCheck{&name, &key, &record, &validator, &slot});
    }
  }
  VUSK_TRY(runRecordChecks(checks, !s.shared_key.empty()));
  for (const auto& [name, records] : out.Tables) {
    const std::vector<Decoding>& kept = out.Decodings[name];
    size_t i = 0;
    for (const auto& [key, record] : records) {
      if (kept[i++]) out.DecodedBytes += record.size();
    }
  }
  out.ContentID = NextContentID();
  s.cached = std::make_shared<const LoadedDomain>(std::move(out));
  s.cached_bytes = std::make_shared<const std::string>(std::move(data));
  if (!s.shared_key.empty()) SharedLoads::Get().Keep(s.shared_key, s.cached_bytes, s.cached);
  return s.cached;
}

bool equalTables(const TableMap& a, const TableMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, records] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second.size() != records.size()) return false;
    for (const auto& [key, value] : records) {
      auto r = it->second.find(key);
      if (r == it->second.end() || !json::EqualJSON(value, r->second)) return false;
    }
  }
  return true;
}

// The reference encoder refuses numbers JSON cannot spell.
Status CheckEncodable(const json::Value& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
    if (std::isinf(d)) return Error::New(d > 0 ? "json: unsupported value: +Inf"
                                               : "json: unsupported value: -Inf");
  }
  if (v.is_structured()) {
    for (const auto& item : v) VUSK_TRY(CheckEncodable(item));
  }
  return Ok();
}

Result<std::string> EncodeRecord(const json::Value& value) {
  VUSK_TRY(CheckEncodable(value));
  return json::Compact(VUSK_TRY(json::Write(value)), /*escape_html=*/true);
}

Error Committed(Error cause, uint64_t revision) {
  std::string text = cause.Text() + " (change already published as revision " +
                     std::to_string(revision) + ")";
  return Error::WithCause(std::move(text), std::move(cause), std::string(kPublishedCode))
      .WithDetail(std::make_shared<PublishedDetail>(revision));
}

Result<uint64_t> applyLocked(const StoreState& s, const LoadedDomain& current,
                             const std::vector<Mutation>& mutations) {
  const Spec& spec = s.spec;
  const std::string q = Quote(spec.Name);
  if (mutations.empty()) return current.Revision;
  TableMap tables = current.Tables;
  bool changed = false;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const Mutation& m = mutations[i];
    const std::string n = "mutation " + std::to_string(i);
    auto table_it = spec.Tables.find(m.Table);
    if (table_it == spec.Tables.end()) {
      return Error::New(n + ": domain " + q + " declares no table " + Quote(m.Table));
    }
    if (auto st = validateRecordKey(m.Key); !st) return Error::Wrap(n, std::move(st).error());
    RecordMap& records = tables[m.Table];
    if (m.Operation == "put") {
      auto encoded = EncodeRecord(m.Value);
      if (!encoded) return Error::Wrap(n + ": encode record", std::move(encoded).error());
      if (*encoded == "null") return Error::New(n + ": null records are not supported");
      if (auto st = table_it->second(m.Key, *encoded); !st) {
        return Error::Wrap(n + ": invalid " + m.Table + "/" + m.Key, std::move(st).error());
      }
      auto existing = records.find(m.Key);
      if (existing != records.end() && json::EqualJSON(existing->second, *encoded)) continue;
      records[m.Key] = std::move(*encoded);
      changed = true;
    } else if (m.Operation == "delete") {
      if (records.erase(m.Key) > 0) changed = true;
    } else {
      return Error::New(n + ": unsupported operation " + Quote(m.Operation));
    }
  }
  if (!changed || equalTables(tables, current.Tables)) return current.Revision;
  // The next revision must stay readable: the largest value is refused by every reader.
  if (current.Revision >= kExhaustedRevision - 1) {
    return Error::New("domain " + q + " revision is exhausted");
  }
  const uint64_t next = current.Revision + 1;
  auto bytes = EncodeDiskState(current.Format, current.Domain, current.Version, next, tables);
  if (!bytes) return Error::Wrap("encode domain " + q, std::move(bytes).error());
  if (bytes->size() > DomainSizeLimit()) {
    return Error::New("domain " + q + " exceeds the " + std::to_string(DomainSizeLimit()) +
                      " byte safety limit");
  }
  VUSK_TRY(preparePrivatePath(s.ancestors, s.path));
  if (s.before_publish) s.before_publish();
  bool published = false;
  auto st = writeAtomicPrivatePinned(fileutil::Dir(s.path), fileutil::Base(s.path), s.ancestors.front().info,
                                     *bytes, &published);
  if (!st) {
    Error e = Error::Wrap("publish domain " + q, std::move(st).error());
    if (published) return Committed(std::move(e), next);
    return e;
  }
  if (auto v = verifyAncestorIdentities(s.ancestors); !v) {
    return Committed(std::move(v).error(), next);
  }
  return next;
}

// Runs `body` with the path's mutex and the cross-process mutation lock held.
template <typename F>
Result<uint64_t> WithMutationLock(const StoreState& s, F&& body) {
  std::lock_guard lock(*s.mu);
  int fd = VUSK_TRY(acquireMutationLock(s.ancestors, s.path));
  Result<uint64_t> out = body();
  releaseDomainFileLock(fd);
  return out;
}

}  // namespace

Error ErrRevisionConflict() {
  return Error::New("domain revision conflict", std::string(kRevisionConflictCode));
}

Mutation Mutation::Put(std::string table, std::string key, json::Value value) {
  return Mutation{"put", std::move(table), std::move(key), std::move(value)};
}

Mutation Mutation::Delete(std::string table, std::string key) {
  return Mutation{"delete", std::move(table), std::move(key), nullptr};
}

Result<Store> Open(const std::string& raw_path, const Spec& spec) {
  std::string path(vusk::TrimSpace(raw_path));
  if (path.empty()) return Error::New("domain path is required");
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return Error::Wrap("resolve domain path",
                         Error::New("getwd: " + fileutil::ErrnoText(errno)));
    }
    path = std::string(cwd) + "/" + path;
  }
  VUSK_TRY(validateSpec(spec));
  std::string canonical = VUSK_TRY(canonicalDomainPath(fileutil::CleanPath(path)));
  auto ancestors = VUSK_TRY(captureDomainAncestorIdentities(fileutil::Dir(canonical)));
  auto state = std::make_shared<StoreState>();
  state->path = canonical;
  state->spec = spec;  // the table map is copied: later changes of the caller's map stay out
  state->mu = MutexFor(canonical);
  state->ancestors = std::move(ancestors);
  if (!spec.SharedCheckKey.empty()) {
    state->shared_key = canonical + '\n' + spec.Name + '\n' + std::to_string(spec.Version) + '\n' + spec.SharedCheckKey;
    for (const auto& [name, _] : spec.Tables) state->shared_key += '\n' + name;
  }
  {
    std::lock_guard lock(*state->mu);
    VUSK_TRY(loadLocked(*state));
  }
  sweepDomainTemps(fileutil::Dir(canonical));
  return Store(std::move(state));
}

const std::string& Store::Path() const { return state_->path; }

void Store::SetBeforePublish(std::function<void()> hook) {
  state_->before_publish = std::move(hook);
}

Result<StoreSnapshot> Store::Snapshot() const {
  std::lock_guard lock(*state_->mu);
  const std::shared_ptr<const LoadedDomain> d = VUSK_TRY(loadLocked(*state_));
  StoreSnapshot out{d->Domain, d->Version, d->Revision, d->ContentID, {}};
  for (const auto& [name, records] : d->Tables) {
    auto& list = out.Tables[name];
    list.reserve(records.size());
    auto kept = d->Decodings.find(name);
    const std::vector<Decoding>* decodings =
        kept != d->Decodings.end() && kept->second.size() == records.size() ? &kept->second : nullptr;
    for (const auto& [key, value] : records) {
      list.push_back(Record{key, value, decodings ? (*decodings)[list.size()] : nullptr});
    }
  }
  return out;
}

Result<bool> Store::Get(const std::string& table, const std::string& key,
                        json::Value* target) const {
  std::lock_guard lock(*state_->mu);
  const std::shared_ptr<const LoadedDomain> d = VUSK_TRY(loadLocked(*state_));
  auto t = d->Tables.find(table);
  if (t == d->Tables.end()) {
    return Error::New("domain " + Quote(state_->spec.Name) + " declares no table " + Quote(table));
  }
  auto r = t->second.find(key);
  if (r == t->second.end()) return false;
  if (target == nullptr) return Error::New("decode target is nil");
  auto value = json::Parse(r->second, json::ReadOptions{.allow_duplicate_keys = true});
  if (!value) return Error::Wrap("decode " + table + "/" + key, std::move(value).error());
  *target = std::move(*value);
  return true;
}

Result<uint64_t> Store::Apply(const std::vector<Mutation>& mutations) const {
  const StoreState& s = *state_;
  return WithMutationLock(s, [&]() -> Result<uint64_t> {
    const std::shared_ptr<const LoadedDomain> d = VUSK_TRY(loadLocked(s));
    return applyLocked(s, *d, mutations);
  });
}

Result<uint64_t> Store::ApplyIfRevision(uint64_t expected,
                                        const std::vector<Mutation>& mutations) const {
  const StoreState& s = *state_;
  return WithMutationLock(s, [&]() -> Result<uint64_t> {
    const std::shared_ptr<const LoadedDomain> d = VUSK_TRY(loadLocked(s));
    if (d->Revision != expected) {
      return Error::WithCause("domain revision conflict: expected " + std::to_string(expected) +
                                  ", current " + std::to_string(d->Revision),
                              ErrRevisionConflict())
          .WithDetail(std::make_shared<RevisionConflictDetail>(expected, d->Revision));
    }
    return applyLocked(s, *d, mutations);
  });
}

}  // namespace vusk::domainstore
