// The system-independent half of the display store: names, the strict envelope format, the
// locked read-modify-replace and the resolver. The platform half (folders, checks, the lock,
// the atomic replacement) lives in session_display_secure_<system>.cpp.
#include "desktop/sessions/session_display_secure.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <mutex>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"

namespace vusk::desktop {

namespace {

// One mutex for every store of the process: transactions and closes never overlap.
std::mutex& storeMutex() {
  // The mutex is not recursive, and withLock holds it for the whole transaction, so a step must
  // never call Close, start another transaction or destroy a store.
  static std::mutex mu;
  return mu;
}

// Writes the high half of each byte first, so 0xA7 becomes "a7" and 32 bytes become 64 characters.
// The lower case matters: validSessionDisplayKey refuses A to F, and receipts are compared as
// strings.
std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Used for a document that breaks the format and also for a change that would push the store past
// its entry limits.
Error Schema() { return displayError(kDisplaySchemaInvalid); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// A JSON integer in [lo, hi] of the given signedness.
bool AsUint64(const json::Value& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // A value held as signed still counts when it is not negative, so 5 passes in either form and -1
  // fails.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

bool AsInt64(const json::Value& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    // Checked before the cast, since 9223372036854775808 would otherwise turn into a negative
    // number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// An object with exactly these members.
bool HasExactly(const json::Value& v, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of every listed name leave no room for an unknown member. This
  // relies on the caller listing each name once.
  if (!v.is_object() || v.size() != names.size()) return false;
  for (std::string_view n : names) {
    if (!v.contains(std::string(n))) return false;
  }
  return true;
}

// All or nothing: one bad key or text rejects the whole map instead of being skipped. An empty
// object is valid.
Result<std::map<std::string, std::string>> DecodeKeys(const json::Value& v) {
  if (!v.is_object() || v.size() > kDisplayMaxEntries) return Schema();
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : v.items()) {
    if (!validSessionDisplayKey(key) || !text.is_string()) return Schema();
    const std::string& s = text.get_ref<const std::string&>();
    if (!validSessionDisplayValue(s)) return Schema();
    out.emplace(key, s);
  }
  return out;
}

// Reads both the envelope's sessions and the bare legacy map, so a change to these rules affects
// both formats.
Result<sessionDisplayMap> DecodeMap(const json::Value& v) {
  if (!v.is_object() || v.size() > kDisplayMaxEntries) return Schema();
  sessionDisplayMap out;
  for (const auto& [name, keys] : v.items()) {
    if (!validSessionDisplayBasename(name)) return Schema();
    out.emplace(name, VUSK_TRY(DecodeKeys(keys)));
  }
  return out;
}

Result<sessionDisplayFileIdentity> DecodeIdentity(const json::Value& v) {
  // Comes first so that the lookups below only name members that are present.
  if (!HasExactly(v, {"Device", "Object", "Size", "ModifiedNS", "ChangedNS", "ContentHash"}))
    return Schema();
  sessionDisplayFileIdentity id;
  if (!AsUint64(v["Device"], id.Device) || !AsUint64(v["Object"], id.Object) ||
      !AsInt64(v["Size"], id.Size) || id.Size < 0 || !AsInt64(v["ModifiedNS"], id.ModifiedNS) ||
      !AsInt64(v["ChangedNS"], id.ChangedNS)) {
    return Schema();
  }
  const json::Value& hash = v["ContentHash"];
  if (!hash.is_array() || hash.size() != 32) return Schema();
  for (size_t i = 0; i < 32; ++i) {
    uint64_t b = 0;
    // A number above 255 is refused here, because the cast below would turn 256 into 0.
    if (!AsUint64(hash[i], b) || b > 255) return Schema();
    id.ContentHash[i] = static_cast<uint8_t>(b);
  }
  return id;
}

Result<std::optional<sessionDisplayLegacyReceipt>> DecodeReceipt(const json::Value& v) {
  // Null means that no import has been recorded. The result is a success holding an empty
  // optional, which callers can tell apart from a malformed receipt.
  if (v.is_null()) return std::optional<sessionDisplayLegacyReceipt>();
  if (!HasExactly(v, {"digest", "identity"}) || !v["digest"].is_string()) return Schema();
  sessionDisplayLegacyReceipt r;
  r.Digest = v["digest"].get<std::string>();
  r.Identity = VUSK_TRY(DecodeIdentity(v["identity"]));
  // The digest repeats the identity's content hash in hex, and the two must agree or the envelope
  // is rejected.
  if (!validSessionDisplayKey(r.Digest) || r.Digest != Hex(r.Identity.ContentHash.data(), 32))
    return Schema();
  return std::optional<sessionDisplayLegacyReceipt>(std::move(r));
}

Result<json::Value> ParseObject(std::string_view data) {
  // The size is tested before any parsing; a document of exactly 4194304 bytes still passes.
  // Whatever the parser reports, callers see only the schema code.
  if (data.size() > kDisplayMaxFileBytes || !IsValidUtf8(data)) return Schema();
  auto parsed = json::ParseStrict(data, kDisplayMaxFileBytes);
  if (!parsed.ok() || !parsed->is_object()) return Schema();
  return std::move(*parsed);
}

// The counterpart of DecodeIdentity, which demands exactly these six names, so both must change
// together. The hash is written as an array of 32 numbers, not as hex.
json::Value EncodeIdentity(const sessionDisplayFileIdentity& id) {
  json::Value hash = json::Value::array();
  for (uint8_t b : id.ContentHash) hash.push_back(b);
  return json::Value{{"Device", id.Device},       {"Object", id.Object},
                     {"Size", id.Size},           {"ModifiedNS", id.ModifiedNS},
                     {"ChangedNS", id.ChangedNS}, {"ContentHash", std::move(hash)}};
}

std::string Sha256Hex(std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

Status ValidBasenames(const std::vector<std::string>& names) {
  if (names.size() > kDisplayMaxEntries) return displayError(kDisplayInvalidRequest);
  std::set<std::string> seen;
  for (const std::string& n : names) {
    // The insert reports false for a name already seen, so a list that repeats a name is refused
    // as a whole. An empty list passes.
    if (!validSessionDisplayBasename(n) || !seen.insert(n).second)
      return displayError(kDisplayInvalidRequest);
  }
  return Ok();
}

}  // namespace

Error displayError(std::string_view code) {
  // Code and text are the same string, which lets SecureImportLegacy tell a missing file from
  // other failures by its code.
  return Error::New(std::string(code), std::string(code));
}

bool validSessionDisplayBasename(std::string_view name) {
  // The limit counts bytes, not characters. Other names that begin with a dot are allowed.
  if (name.empty() || name.size() > kDisplayMaxBasenameBytes || name == "." || name == "..")
    return false;
  // The explicit length of 3 keeps the NUL in the search set. Without it the view would end before
  // the NUL, and a name containing one would get through.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return IsValidUtf8(name);
}

bool validSessionDisplayKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    // Upper case is refused so that a digest has a single spelling and cannot appear as two
    // different keys.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validSessionDisplayValue(std::string_view text) {
  // The limit is again in bytes: 5461 characters of three bytes each take 16383 and fit, one more
  // does not. Text made only of white space is refused.
  return text.size() <= kDisplayMaxTextBytes && IsValidUtf8(text) && !IsBlank(text);
}

// Hashes the exact bytes without trimming, so one extra trailing space gives another key. The
// caller must pass the text just as the session stores it.
std::string messageDisplayKey(std::string_view sent_text) { return Sha256Hex(sent_text); }

bool sameDisplayFileState(const sessionDisplayFileState& a, const sessionDisplayFileState& b) {
  // Two absent files are the same state; an absent and a present one are not.
  if (!a.exists || !b.exists) return a.exists == b.exists;
  // The data itself is not compared, because the identity carries a content hash. It also carries
  // the times, so a file rewritten with the same bytes but a new time counts as changed.
  return a.identity == b.identity;
}

Result<sessionDisplayMap> decodeLegacySessionDisplayMap(std::string_view data) {
  json::Value v = VUSK_TRY(ParseObject(data));
  return DecodeMap(v);
}

Result<sessionDisplayEnvelope> decodeSessionDisplayEnvelope(const sessionDisplayFileState& state) {
  sessionDisplayEnvelope env;
  // The default envelope has version 1 and nothing in it, so the first merge of a new account
  // needs no separate setup step.
  if (!state.exists) return env;
  json::Value v = VUSK_TRY(ParseObject(state.data));
  if (!HasExactly(v, {"version", "sessions", "tombstones", "legacy"})) return Schema();
  const json::Value& version = v["version"];
  // Any other version is an error, which makes withLock stop before it replaces anything: a file
  // in a format this code does not know is left as it is.
  if (!version.is_number_integer() || version.get<int64_t>() != 1) return Schema();
  env.Sessions = VUSK_TRY(DecodeMap(v["sessions"]));
  const json::Value& tombs = v["tombstones"];
  if (!tombs.is_object() || tombs.size() > kDisplayMaxEntries) return Schema();
  for (const auto& [name, flag] : tombs.items()) {
    // A tombstone can only be true. A false flag is malformed and does not mean that the session
    // is back.
    if (!validSessionDisplayBasename(name) || !flag.is_boolean() || !flag.get<bool>())
      return Schema();
    env.Tombstones.emplace(name, true);
  }
  env.Legacy = VUSK_TRY(DecodeReceipt(v["legacy"]));
  return env;
}

// Repeats the decoder's checks on the way out, because steps edit the envelope freely in memory. A
// broken rule then fails the write and the file on disk stays readable.
Result<std::string> encodeSessionDisplayEnvelope(const sessionDisplayEnvelope& env) {
  if (env.Version != 1 || env.Sessions.size() > kDisplayMaxEntries ||
      env.Tombstones.size() > kDisplayMaxEntries) {
    return Schema();
  }
  json::Value sessions = json::Value::object();
  for (const auto& [name, keys] : env.Sessions) {
    if (!validSessionDisplayBasename(name) || keys.size() > kDisplayMaxEntries) return Schema();
    json::Value entry = json::Value::object();
    for (const auto& [key, text] : keys) {
      if (!validSessionDisplayKey(key) || !validSessionDisplayValue(text)) return Schema();
      entry[key] = text;
    }
    sessions[name] = std::move(entry);
  }
  json::Value tombs = json::Value::object();
  for (const auto& [name, flag] : env.Tombstones) {
    // A name may be a live session or a tombstone, never both. Code that adds a tombstone must
    // also remove the session's entry, or the write fails.
    if (!flag || !validSessionDisplayBasename(name) || env.Sessions.contains(name)) return Schema();
    tombs[name] = true;
  }
  // Stays null when nothing was imported, which DecodeReceipt reads back as an empty optional.
  json::Value legacy = nullptr;
  if (env.Legacy) {
    if (env.Legacy->Digest != Hex(env.Legacy->Identity.ContentHash.data(), 32)) return Schema();
    legacy = json::Value{{"digest", env.Legacy->Digest},
                         {"identity", EncodeIdentity(env.Legacy->Identity)}};
  }
  json::Value doc{{"version", 1},
                  {"sessions", std::move(sessions)},
                  {"tombstones", std::move(tombs)},
                  {"legacy", std::move(legacy)}};
  auto bytes = json::Write(doc);
  // The entry limits alone do not bound the file: one session with 4096 texts of 16384 bytes would
  // already need 64 MiB. The size can only be judged once the document is written out.
  if (!bytes.ok() || bytes->size() > kDisplayMaxFileBytes) return Schema();
  return std::move(*bytes);
}

std::string sessionDisplayAccountDirName(const std::array<uint8_t, 32>& seed,
                                         std::string_view account_key) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, so the name has 64 hex characters, the form openSessionDisplayStore
  // insists on. The same account gets another folder name under another seed.
  HMAC(EVP_sha256(), seed.data(), static_cast<int>(seed.size()),
       reinterpret_cast<const uint8_t*>(account_key.data()), account_key.size(), mac, &len);
  return Hex(mac, len);
}

Result<std::unique_ptr<SessionDisplayStoreCapability>> openSessionDisplayStore(
    const std::string& session_dir, const std::string& account_dir, bool create) {
  // Requiring 64 hex characters also means the name cannot hold a separator or dots, so it stays a
  // single folder below the store.
  if (!validSessionDisplayKey(account_dir)) return displayError(kDisplayInvalidRequest);
  auto platform = VUSK_TRY(openSessionDisplayStorePlatform(session_dir, account_dir, create));
  return std::make_unique<SessionDisplayStoreCapability>(std::move(platform));
}

Result<std::unique_ptr<SessionDisplayStoreCapability>> OpenOrCreateSessionDisplayStoreForAccount(
    const std::string& session_dir, std::string_view account_key) {
  // The key is only tested for blankness, not trimmed: "a" and " a" are two accounts with two
  // folders.
  if (!IsValidUtf8(account_key) || IsBlank(account_key) ||
      account_key.size() > kDisplayMaxAccountKeyBytes) {
    return displayError(kDisplayInvalidRequest);
  }
  // The seed has to exist first, since the folder's name is derived from it.
  const auto seed = VUSK_TRY(sessionDisplayAccountStoreSeed(session_dir));
  return openSessionDisplayStore(session_dir, sessionDisplayAccountDirName(seed, account_key),
                                 true);
}

// A destructor cannot report a failed close, so a caller who needs that status calls Close itself.
SessionDisplayStoreCapability::~SessionDisplayStoreCapability() { (void)Close(); }

Status SessionDisplayStoreCapability::Close() {
  std::lock_guard lock(storeMutex());
  if (closed_ || !platform_) return Ok();
  // Set before the platform closes, so a failure is reported once and not retried; later calls
  // return Ok.
  closed_ = true;
  return platform_->close();
}

// Runs one transaction: take both locks, read and decode the file, let the step edit the envelope
// in memory, and write it back only if the step reports a change. An error at any point before the
// replacement leaves the file untouched, and the edits vanish with the local envelope.
Result<SessionDisplayResult> SessionDisplayStoreCapability::withLock(const Step& step) {
  std::lock_guard lock(storeMutex());
  if (closed_ || !platform_) return displayError(kDisplayStorageUnsafe);
  // The timeout covers only this lock, not the wait for the mutex above. If it fails, the guard
  // below does not exist yet, so a lock that was not obtained is not released.
  VUSK_TRY(platform_->lock(lockTimeout));
  // Releases the platform lock on every return from here on. Being declared after the mutex guard,
  // it runs first, so the mutex is still held during the unlock.
  struct Unlock {
    sessionDisplayPlatformParent* p;
    ~Unlock() { (void)p->unlock(); }
  } unlock{platform_.get()};
  const sessionDisplayFileState current = VUSK_TRY(platform_->readCurrent(kDisplayMaxFileBytes));
  sessionDisplayEnvelope env = VUSK_TRY(decodeSessionDisplayEnvelope(current));
  StepResult done = VUSK_TRY(step(env, current));
  if (done.changed) {
    const std::string bytes = VUSK_TRY(encodeSessionDisplayEnvelope(env));
    // Passes the state that was read as the expected one, so the platform layer knows which file
    // the new bytes are based on.
    VUSK_TRY(platform_->replaceCurrent(bytes, current));
  }
  return SessionDisplayResult{std::move(done.result), platform_->durability()};
}

Result<SessionDisplayResult> SessionDisplayStoreCapability::SecureReadSession(
    const std::string& basename) {
  if (!validSessionDisplayBasename(basename)) return displayError(kDisplayInvalidRequest);
  return withLock(
      [&](sessionDisplayEnvelope& env, const sessionDisplayFileState&) -> Result<StepResult> {
        auto it = env.Sessions.find(basename);
        // A reader gets the same answer for a tombstoned session as for an unknown one; only
        // SecureMerge reports the tombstone as such.
        if (env.Tombstones.contains(basename) || it == env.Sessions.end())
          return displayError(kDisplayNotFound);
        return StepResult{false, {{basename, it->second}}};
      });
}

Result<SessionDisplayResult> SessionDisplayStoreCapability::SecureMerge(const std::string& basename,
                                                                        const std::string& key,
                                                                        std::string_view display) {
  // Trimmed before it is checked, so the size limit applies to what is stored: "  hi " is kept as
  // "hi".
  const std::string text(TrimSpace(display));
  if (!validSessionDisplayBasename(basename) || !validSessionDisplayKey(key) ||
      !validSessionDisplayValue(text)) {
    return displayError(kDisplayInvalidRequest);
  }
  return withLock(
      [&](sessionDisplayEnvelope& env, const sessionDisplayFileState&) -> Result<StepResult> {
        if (env.Tombstones.contains(basename)) return displayError(kDisplayTombstoned);
        auto it = env.Sessions.find(basename);
        if (it == env.Sessions.end()) {
          // Only a new session counts against the limit. With 4096 stored, merges into existing
          // ones still work.
          if (env.Sessions.size() >= kDisplayMaxEntries) return Schema();
          it = env.Sessions.emplace(basename, std::map<std::string, std::string>{}).first;
        }
        // Likewise, a full session can still have the text of an existing key replaced.
        if (!it->second.contains(key) && it->second.size() >= kDisplayMaxEntries) return Schema();
        it->second[key] = text;
        return StepResult{true, {{basename, it->second}}};
      });
}

Result<SessionDisplayResult> SessionDisplayStoreCapability::SecureImportLegacy(
    const std::vector<std::string>& names) {
  VUSK_TRY(ValidBasenames(names));
  return withLock(
      [&](sessionDisplayEnvelope& env, const sessionDisplayFileState&) -> Result<StepResult> {
        // One tombstoned name fails the whole import before the legacy file is even read.
        for (const std::string& n : names) {
          if (env.Tombstones.contains(n)) return displayError(kDisplayNotFound);
        }
        auto first = platform_->readLegacy(kDisplayMaxFileBytes);
        if (!first.ok()) {
          // Only a missing file keeps its own code; every other read failure becomes the legacy
          // code.
          if (first.error().Has(kDisplayNotFound)) return displayError(kDisplayNotFound);
          return displayError(kDisplayLegacyUnsafe);
        }
        if (!first->exists) return displayError(kDisplayNotFound);
        auto legacy = decodeLegacySessionDisplayMap(first->data);
        if (!legacy.ok()) return displayError(kDisplayLegacyUnsafe);
        bool changed = false;
        for (const std::string& n : names) {
          auto from = legacy->find(n);
          if (from == legacy->end()) continue;
          auto it = env.Sessions.find(n);
          if (it == env.Sessions.end()) {
            if (env.Sessions.size() >= kDisplayMaxEntries) return Schema();
            it = env.Sessions.emplace(n, std::map<std::string, std::string>{}).first;
          }
          for (const auto& [key, text] : from->second) {
            // The store's own text wins over the legacy one, so repeating an import never undoes a
            // later merge.
            if (it->second.contains(key)) continue;
            if (it->second.size() >= kDisplayMaxEntries) return Schema();
            it->second.emplace(key, text);
            changed = true;
          }
        }
        // The legacy file is read a second time to detect a change during the import. On a
        // mismatch the step fails, and since the edits so far exist only in memory, nothing of
        // them is written.
        auto again = platform_->readLegacy(kDisplayMaxFileBytes);
        if (!again.ok() || !sameDisplayFileState(*first, *again))
          return displayError(kDisplayStale);
        sessionDisplayLegacyReceipt receipt{Hex(first->identity.ContentHash.data(), 32),
                                            first->identity};
        // If the same legacy file was already recorded and no key was added, changed stays false
        // and the store file is not rewritten.
        if (!env.Legacy || !(*env.Legacy == receipt)) {
          env.Legacy = receipt;
          changed = true;
        }
        StepResult out{changed, {}};
        // Returns the full merged entries, including texts that were in the store before. A name
        // found in neither place is left out without an error.
        for (const std::string& n : names) {
          auto it = env.Sessions.find(n);
          if (it != env.Sessions.end()) out.result.emplace(n, it->second);
        }
        return out;
      });
}

SessionDisplayResolver strippingSessionDisplayResolver() {
  return [](const std::string& stored) { return control::StripUserFacingPrefixes(stored); };
}

SessionDisplayResolver sessionDisplayResolverFromMap(sessionDisplayMap map,
                                                     const std::string& session_path) {
  // For "/a/b/s1.jsonl" the base is "s1.jsonl"; a path without a slash is its own base.
  const size_t slash = session_path.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? session_path : session_path.substr(slash + 1);
  std::map<std::string, std::string> entry;
  // The entry is moved out of the by-value map and then owned by the resolver, which can therefore
  // outlive the store but does not see later merges.
  if (auto it = map.find(base); it != map.end()) entry = std::move(it->second);
  return [entry = std::move(entry)](const std::string& stored) {
    auto lookup = [&](const std::string& text) -> std::string {
      auto it = entry.find(messageDisplayKey(text));
      // An empty string can stand for a miss because blank texts are treated as absent too.
      return it == entry.end() || IsBlank(it->second) ? std::string() : it->second;
    };
    if (std::string hit = lookup(stored); !hit.empty()) return hit;
    const std::string stripped = control::StripUserFacingPrefixes(stored);
    if (std::string hit = lookup(stripped); !hit.empty()) return hit;
    return stripped;
  };
}

}  // namespace vusk::desktop
