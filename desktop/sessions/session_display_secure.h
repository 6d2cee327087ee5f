// The typed texts of a session's user messages, kept apart from the session file. A turn the
// desktop submits may carry another text than the one the lawyer typed (a prepared case prompt
// behind a short request); the session file holds what was sent, this store holds what was shown,
// per session folder and per signed-in account, so that history, previews and the prompt history
// can show it again.
//
// Layout under a session folder D (every folder 0700, every file 0600 with one link, all on D's
// device, none carrying an access list, all owned by the effective user):
//   D/.vusk-session-display/.account-seed          32 random bytes naming the account folders
//   D/.vusk-session-display/<64 hex>/               HMAC-SHA256(seed, account key): no key in a
//   name D/.vusk-session-display/<64 hex>/.display.json  the envelope, only ever replaced whole
//   D/.vusk-session-display/<64 hex>/.display.json.lock
//   D/.display.json                                 an earlier version's shared map; only read
//
// Every failure is an error whose text and code are one of the SESSION_DISPLAY_* codes below.
// A store is opened for one operation and closed right after:
//
//   auto store = VUSK_TRY(OpenOrCreateSessionDisplayStoreForAccount(dir, account_key));
//   auto merged = store->SecureMerge(basename, messageDisplayKey(sent), typed);
//   (void)store->Close();
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

// ---- codes ----
inline constexpr std::string_view kDisplayInvalidRequest = "SESSION_DISPLAY_INVALID_REQUEST";
inline constexpr std::string_view kDisplaySchemaInvalid = "SESSION_DISPLAY_SCHEMA_INVALID";
inline constexpr std::string_view kDisplayStorageUnsafe = "SESSION_DISPLAY_STORAGE_UNSAFE";
inline constexpr std::string_view kDisplayLockTimeout = "SESSION_DISPLAY_LOCK_TIMEOUT";
inline constexpr std::string_view kDisplayDurabilityUnavailable =
    "SESSION_DISPLAY_DURABILITY_UNAVAILABLE";
inline constexpr std::string_view kDisplayStale = "SESSION_DISPLAY_STALE";
inline constexpr std::string_view kDisplayPlatformUnverified =
    "SESSION_DISPLAY_PLATFORM_UNVERIFIED";
inline constexpr std::string_view kDisplayNotFound = "SESSION_DISPLAY_NOT_FOUND";
inline constexpr std::string_view kDisplayTombstoned = "SESSION_DISPLAY_TOMBSTONED";
inline constexpr std::string_view kDisplayLegacyUnsafe = "SESSION_DISPLAY_LEGACY_UNSAFE";
// An error whose text and code are `code`.
Error displayError(std::string_view code);

// ---- names and limits ----
inline constexpr std::string_view kDisplayStoreDir = ".vusk-session-display";
inline constexpr std::string_view kDisplaySeedFile = ".account-seed";
inline constexpr std::string_view kDisplayFile = ".display.json";
inline constexpr std::string_view kDisplayLockFile = ".display.json.lock";
inline constexpr std::string_view kDisplayTempPrefix = ".display.json.tmp.";
inline constexpr size_t kDisplayMaxEntries =
    4096;  // sessions, keys of one session, tombstones, import names
inline constexpr size_t kDisplayMaxFileBytes = 4 << 20;
inline constexpr size_t kDisplayMaxTextBytes = 16384;
inline constexpr size_t kDisplayMaxBasenameBytes = 255;
inline constexpr size_t kDisplayMaxAccountKeyBytes = 512;
inline constexpr std::chrono::milliseconds kDisplayLockTimeoutDefault{2000};

bool validSessionDisplayBasename(std::string_view name);
// 64 characters 0-9 or a-f.
bool validSessionDisplayKey(std::string_view key);
bool validSessionDisplayValue(std::string_view text);
// Lower-case hex SHA-256 of the text as sent and stored in the session.
std::string messageDisplayKey(std::string_view sent_text);

// session base name -> message key -> display text
using sessionDisplayMap = std::map<std::string, std::map<std::string, std::string>>;

struct sessionDisplayFileIdentity {
  uint64_t Device = 0;
  uint64_t Object = 0;
  int64_t Size = 0;
  int64_t ModifiedNS = 0;
  int64_t ChangedNS = 0;
  std::array<uint8_t, 32> ContentHash{};
  bool operator==(const sessionDisplayFileIdentity&) const = default;
};

struct sessionDisplayFileState {
  std::string data;
  bool exists = false;
  sessionDisplayFileIdentity identity;
};
bool sameDisplayFileState(const sessionDisplayFileState& a, const sessionDisplayFileState& b);

struct sessionDisplayLegacyReceipt {
  std::string Digest;
  sessionDisplayFileIdentity Identity;
  bool operator==(const sessionDisplayLegacyReceipt&) const = default;
};

struct sessionDisplayEnvelope {
  int Version = 1;
  sessionDisplayMap Sessions;
  std::map<std::string, bool> Tombstones;
  std::optional<sessionDisplayLegacyReceipt> Legacy;
};
// Strict: exactly the four members, unique names, every limit; an absent file is a fresh one.
Result<sessionDisplayEnvelope> decodeSessionDisplayEnvelope(const sessionDisplayFileState& state);
// Compact JSON, members in a fixed order and maps in byte order of their names.
Result<std::string> encodeSessionDisplayEnvelope(const sessionDisplayEnvelope& envelope);
// The earlier version's bare map.
Result<sessionDisplayMap> decodeLegacySessionDisplayMap(std::string_view data);

struct SessionDisplayDurability {
  bool AtomicNamespaceReplace = false;
  bool FileSync = false;
  bool ParentDirectorySync = false;
  bool PowerLossProven = false;
  bool any() const {
    return AtomicNamespaceReplace || FileSync || ParentDirectorySync || PowerLossProven;
  }
};

// The platform's hold on one open account folder.
class sessionDisplayPlatformParent {
 public:
  virtual ~sessionDisplayPlatformParent() = default;
  virtual Status close() = 0;
  virtual SessionDisplayDurability durability() const = 0;
  virtual Status lock(std::chrono::milliseconds timeout) = 0;
  virtual Result<sessionDisplayFileState> readCurrent(size_t limit) = 0;
  virtual Result<sessionDisplayFileState> readLegacy(size_t limit) = 0;
  virtual Status replaceCurrent(std::string_view data, const sessionDisplayFileState& expected) = 0;
  virtual Status unlock() = 0;
};

// ---- the platform layer (one file per system) ----
// The session folder's 32 seed bytes, made once, never replaced.
Result<std::array<uint8_t, 32>> sessionDisplayAccountStoreSeed(const std::string& session_dir);
Result<std::unique_ptr<sessionDisplayPlatformParent>> openSessionDisplayStorePlatform(
    const std::string& session_dir, const std::string& account_dir, bool create);
// Called between the two halves of a new seed's write (tests kill the process there).
extern void (*sessionDisplaySeedWriteHook)();

struct SessionDisplayResult {
  sessionDisplayMap sessions;  // only the names asked for
  SessionDisplayDurability durability;
};

// An open store of one account in one session folder.
class SessionDisplayStoreCapability {
 public:
  explicit SessionDisplayStoreCapability(std::unique_ptr<sessionDisplayPlatformParent> platform)
      : platform_(std::move(platform)) {}
  ~SessionDisplayStoreCapability();
  SessionDisplayStoreCapability(const SessionDisplayStoreCapability&) = delete;
  SessionDisplayStoreCapability& operator=(const SessionDisplayStoreCapability&) = delete;

  Status Close();
  Result<SessionDisplayResult> SecureReadSession(const std::string& basename);
  Result<SessionDisplayResult> SecureMerge(const std::string& basename, const std::string& key,
                                           std::string_view display);
  Result<SessionDisplayResult> SecureImportLegacy(const std::vector<std::string>& basenames);

  std::chrono::milliseconds lockTimeout = kDisplayLockTimeoutDefault;

 private:
  struct StepResult {
    bool changed = false;
    sessionDisplayMap result;
  };
  using Step =
      std::function<Result<StepResult>(sessionDisplayEnvelope&, const sessionDisplayFileState&)>;
  Result<SessionDisplayResult> withLock(const Step& step);

  std::unique_ptr<sessionDisplayPlatformParent> platform_;
  bool closed_ = false;
};

Result<std::unique_ptr<SessionDisplayStoreCapability>> OpenOrCreateSessionDisplayStoreForAccount(
    const std::string& session_dir, std::string_view account_key);
Result<std::unique_ptr<SessionDisplayStoreCapability>> openSessionDisplayStore(
    const std::string& session_dir, const std::string& account_dir, bool create);
// The account folder's name under a seed.
std::string sessionDisplayAccountDirName(const std::array<uint8_t, 32>& seed,
                                         std::string_view account_key);

// A stored user text -> the text to show.
using SessionDisplayResolver = std::function<std::string(const std::string& stored)>;
// Over the entry of the path's base name: the text under the key of the stored text, else under
// the key of the text without its user-facing prefixes, else the stripped text; blanks count as
// absent.
SessionDisplayResolver sessionDisplayResolverFromMap(sessionDisplayMap map,
                                                     const std::string& session_path);
// The resolver for a session with nothing stored: the stripped text.
SessionDisplayResolver strippingSessionDisplayResolver();

}  // namespace vusk::desktop
