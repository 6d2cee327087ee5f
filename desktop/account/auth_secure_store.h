// The sign-in record in the system keychain: the only place the sign-in token survives a
// restart (never a file). On Linux the keychain is the Secret Service: a generic password item
// with the service `vusk-halvane-auth` and an account name bound to the credentials file and
// the identity origin, so a different support folder or identity service never sees another
// one's token.
//
// When no Secret Service answers at start-up no store is installed (logged): signing in works
// for the run and nothing is stored.
//
//   auto store = VUSK_TRY(desktop::newSystemAuthSecureStore());
//   VUSK_TRY(store->Set(VUSK_TRY(desktop::encodeAuthSecureRecord(origin, token))));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kAuthSecureService = "vusk-halvane-auth";
inline constexpr std::string_view kAuthSecureAccountPrefix = "desktop-session-v1-";
inline constexpr std::string_view kInvalidSecureSession = "invalid secure authentication session";
inline constexpr std::string_view kSecureStoreUnavailable = "系统安全存储不可用";
inline constexpr std::string_view kSecureStoreCleanupFailed = "系统安全存储清理失败";
inline constexpr std::string_view kAuthSessionChanged = "authentication session changed";
// The code of a Get that found no item.
inline constexpr std::string_view kSecureItemMissingCode = "secure_item_missing";

inline constexpr size_t kMaxAuthTokenBytes = 16384;
inline constexpr size_t kMaxAuthRecordBytes = 20480;

// The one record of a store.
class AuthSecureStore {
 public:
  virtual ~AuthSecureStore() = default;
  // The record text; a missing item is an error with kSecureItemMissingCode.
  virtual Result<std::string> Get() = 0;
  // Creates or replaces the record.
  virtual Status Set(const std::string& record) = 0;
  // A missing record counts as success.
  virtual Status Delete() = 0;
};

// The store of the current identity address and credentials file (the account name is derived
// now). Errors: those of the identity address, "authentication profile unavailable" without a
// support folder.
Result<std::unique_ptr<AuthSecureStore>> newSystemAuthSecureStore(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));
// `desktop-session-v1-` and the hex SHA-256 of the credentials file's path, a NUL and the origin.
std::string authSecureAccountName(std::string_view credentials_path, std::string_view origin);

struct AuthSecureRecord {
  int version = 1;
  std::string origin;
  std::string token;
};
// Compact JSON {"version":1,"origin":…,"token":…}; kInvalidSecureSession for an empty origin or
// token, a token over 16,384 bytes or with a line break.
Result<std::string> encodeAuthSecureRecord(std::string_view origin, std::string_view token);
Result<AuthSecureRecord> decodeAuthSecureRecord(std::string_view text);

}  // namespace vusk::desktop
