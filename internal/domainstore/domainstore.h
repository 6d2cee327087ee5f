// Revisioned JSON domain files: one small database per file, holding named tables of keyed
// records, a schema version and a revision counter. The desktop case features (case records,
// tasks, activity, workflows, collaboration sync, red-team review) keep their records here; each
// defines only its domain name, tables and record validators.
//
// Invariants: every read validates every stored record; a batch of changes is all or nothing;
// every published change raises the revision by exactly one and replaces the file atomically
// (private 0600 file in a 0700 directory); writers are serialised inside the process by a mutex
// per canonical path and between processes by flock on "<file>.lock".
//
//   auto store = VUSK_TRY(domainstore::Open(dir + "/case.json", spec));
//   auto rev = store.ApplyIfRevision(seen, {domainstore::Mutation::Put("cases", id, record)});
//   if (!rev.ok() && rev.error().Has(domainstore::kRevisionConflictCode)) { /* reload, retry */ }
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::domainstore {

// The format tag of every domain file.
inline constexpr std::string_view kFormat = "halvane-domain-json-v1";
// Largest domain file, final line feed included.
inline constexpr size_t kMaxDomainBytes = 268435456;

// A lost optimistic update: the error of ApplyIfRevision wraps ErrRevisionConflict(), whose text
// is "domain revision conflict". The detail tells both revisions.
inline constexpr std::string_view kRevisionConflictCode = "domain_revision_conflict";
struct RevisionConflictDetail : ErrorDetail {
  RevisionConflictDetail(uint64_t e, uint64_t c) : expected(e), current(c) {}
  uint64_t expected;
  uint64_t current;
};
Error ErrRevisionConflict();

// An error that arrived after the new file was already published: the change is committed and
// must not be retried. The detail carries the published revision.
inline constexpr std::string_view kPublishedCode = "domain_change_published";
struct PublishedDetail : ErrorDetail {
  explicit PublishedDetail(uint64_t r) : revision(r) {}
  uint64_t revision;
};

// A read that lost a race with another process's publication: the file was replaced while it
// was being opened or read. Reads take no file lock, so such a read may simply be repeated.
inline constexpr std::string_view kMediumChangedCode = "domain_medium_changed";

// Judges one record of one table. `record` is the record's JSON text, compact for a change and
// indented as it stands in the file when reading: judge content, not layout.
using Validator = std::function<Status(const std::string& key, std::string_view record)>;

// What the check of a stored record decoded, of whatever type its validator chose.
using Decoding = std::shared_ptr<const std::any>;

// Called by a validator while it judges a record read from the file: `decoding` is kept with
// the record and handed out with it (Record::Decoded), so readers need not decode the text
// again. Outside such a check (a change's check, a validator called by hand) it does nothing.
void KeepDecoded(Decoding decoding);

struct Spec {
  std::string Name;
  int64_t Version = 0;
  std::map<std::string, Validator> Tables;
  // Non-empty when the validators judge a record by its key and text alone, every definition
  // carrying this key judges alike, and they may run on several threads at once: then the
  // decoded file and its verdict are kept for the process, any store of the same file that
  // finds the same bytes reuses them, and the checks of a large file are shared among threads.
  std::string SharedCheckKey;
};

struct Record {
  std::string Key;
  std::string Value;  // raw JSON text as it stands in the file
  // What the record's check kept with KeepDecoded for this very text; null when it kept
  // nothing (or the record was not read from the file).
  Decoding Decoded;
};

// The record's kept decoding when it is a T, else null.
template <typename T>
const T* DecodedAs(const Record& r) {
  return r.Decoded ? std::any_cast<T>(r.Decoded.get()) : nullptr;
}

struct Mutation {
  std::string Operation;  // "put" or "delete"
  std::string Table;
  std::string Key;
  json::Value Value;  // ignored for "delete"; json::Raw() passes ready JSON text

  static Mutation Put(std::string table, std::string key, json::Value value);
  static Mutation Delete(std::string table, std::string key);
};

struct StoreSnapshot {
  std::string Domain;
  int64_t Version = 0;
  uint64_t Revision = 0;
  // Names the decoded content in this process: two snapshots of one file with the same
  // non-zero id were read from the very same bytes. 0 for a missing file.
  uint64_t ContentID = 0;
  std::map<std::string, std::vector<Record>> Tables;  // records ordered by key bytes
};

struct StoreState;

// An open domain. Cheap to copy; holds no open file between calls; every operation may run on
// any thread. Validators must not call back into a store of the same path (the per-path mutex
// is not re-entrant).
class Store {
 public:
  // The canonical absolute path of the file.
  const std::string& Path() const;

  // Reads and validates the file; all records of every table.
  Result<StoreSnapshot> Snapshot() const;

  // Decodes one record into `target` (lenient: duplicate members keep the last). Returns false
  // when the table holds no such key.
  Result<bool> Get(const std::string& table, const std::string& key, json::Value* target) const;

  // Applies the batch in order, all or nothing; returns the revision after the call.
  Result<uint64_t> Apply(const std::vector<Mutation>& mutations) const;

  // As Apply, but only when the file's revision is `expected`; otherwise the error wraps
  // ErrRevisionConflict() and its RevisionConflictDetail holds the current revision.
  Result<uint64_t> ApplyIfRevision(uint64_t expected, const std::vector<Mutation>& mutations) const;

  // Runs `hook` just before a new file is published (tests use it to disturb the publication).
  void SetBeforePublish(std::function<void()> hook);

 private:
  friend Result<Store> Open(const std::string& path, const Spec& spec);
  explicit Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<StoreState> state_;
};

// Checks the domain definition, settles the canonical path (links in the existing part are resolved once),
// pins the identities of the file's directory and its ancestors, and reads the file once. The
// directory must exist; Open creates nothing.
Result<Store> Open(const std::string& path, const Spec& spec);

}  // namespace vusk::domainstore
