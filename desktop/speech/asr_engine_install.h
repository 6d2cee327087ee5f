// The speech engine's install: one gzip-compressed tar archive downloaded over HTTPS from the
// configured address (redirects only within its origin), checked against the configured
// SHA-256, unpacked under strict rules into a private staging folder, validated and published
// into ~/.vusk/asr-engine with a rename. A folder that was there before is kept beside it as
// ".asr-engine.previous-<nanoseconds>".
//
// Extraction rules: every entry name is canonical, portable and beneath "asr-engine/"; no entry
// may land on an existing path (a repeated folder aside); links may not point outside the engine
// folder and a hard link only to a file extracted before it; entry count and sizes are capped.
//
//   VUSK_TRY(extractTarGzToDirWithLimits(archive, staging, kASRMaxEntries, kASRMaxTotalBytes));
//   auto backup = VUSK_TRY(publishASREngineWithRename(staging + "/asr-engine", root, renameFile));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

inline constexpr int64_t kASRMaxDownloadBytes = int64_t{2} << 30;
inline constexpr int kASRMaxEntries = 50000;
inline constexpr int64_t kASRMaxTotalBytes = int64_t{4} << 30;
inline constexpr size_t kASRMaxNameBytes = 4096;

// ~/.vusk (the home the system reports; the product-home override does not apply).
Result<std::string> asrInstallRoot();

struct ASRDownloadConfig {
  std::string url;     // checked https address
  std::string digest;  // 64 lower-case hex digits
};
// The trimmed address and digest of VUSK_ASR_ENGINE_URL and VUSK_ASR_ENGINE_SHA256.
Result<ASRDownloadConfig> validateASREngineDownloadConfig(std::string_view url, std::string_view digest);
// An https address with a host, no user information and no fragment.
Status validateASRDownloadURL(std::string_view address);
// Both valid, same host (any case) and same port (none counting as 443).
bool sameASRDownloadOrigin(std::string_view first, std::string_view second);

// Streams the archive at `address` into `dest` (created exclusively, 0600): only status 200,
// at most `limit` bytes (announced and received), redirects within the origin only (four at
// most). `progress` gets each new whole percentage below 100 when a length was announced.
Status downloadASREngineArchiveWithLimit(const Context& ctx, const std::shared_ptr<netclient::HttpClient>& client,
                                         const std::string& address, const std::string& dest, int64_t limit,
                                         const std::function<void(int)>& progress);

// ---- extraction ----
Status extractTarGzToDirWithLimits(const std::string& archive, const std::string& dest, int max_entries,
                                   int64_t max_total_bytes);
Result<std::string> cleanASRArchivePath(std::string_view name);
bool portableASRArchiveComponent(std::string_view component);
Result<std::string> asrArchiveTarget(const std::string& root, const std::string& clean);
Status ensureASRDirectory(const std::string& root, const std::string& folder);
Status validateASRSymlink(const std::string& clean, std::string_view link);

// ---- publish ----
// A real folder holding `asr-engine`, a regular non-empty file with an execute bit.
Status validateASRInstallCandidate(const std::string& folder);
using RenameOperation = std::function<Status(const std::string& from, const std::string& to)>;
// The backup path of the folder that was replaced ("" when there was none).
Result<std::string> publishASREngineWithRename(const std::string& candidate, const std::string& root,
                                               const RenameOperation& rename);
Status renameFile(const std::string& from, const std::string& to);

}  // namespace vusk::desktop
