// uv, the Python package manager the OCR install uses: exactly version 0.11.33, found where the
// user names it (VUSK_MATERIAL_OCR_UV), in the runtime's private `tooling` folder, or on PATH,
// and otherwise downloaded over HTTPS as the release archive of this build's platform.
//
// Downloaded code runs only after checking: the archive's SHA-256 must equal the digest the
// asset table holds for the platform before anything is unpacked; only the one regular entry
// named `uv` is taken (no links, no `..`, no second `uv`) and it becomes `tooling/uv`, mode 0700,
// through a temporary file and a rename. Every read is capped, every child and the download
// bounded by the caller's deadline.
//
//   auto uv = VUSK_TRY(ensureMaterialUV(ctx, root, source, emit));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kMaterialUVVersion = "0.11.33";
inline constexpr int64_t kMaterialUVArchiveLimit = int64_t{64} << 20;
inline constexpr int64_t kMaterialUVExecutableLimit = int64_t{100} << 20;

struct materialUVAsset {
  std::string Name;    // the release archive's file name
  std::string SHA256;  // its expected digest, hexadecimal
};

// Platform key ("linux/amd64") -> asset. Only entries with a digest count.
using materialUVAssetTable = std::map<std::string, materialUVAsset>;

// The archive names of release 0.11.33 by platform, without digests: no digest of that release
// is known here, so the program trusts none of its own (a table with digests comes from the
// install source, see material_ocr_install.h).
materialUVAssetTable materialUVReleaseNames();

// Where uv comes from when it has to be downloaded.
struct materialUVSource {
  std::string origin;  // "https://host[:port]" of uv's release downloads, no final "/"
  materialUVAssetTable assets;
  std::string caFile;  // PEM of the authorities to trust instead of the system's (tests)
};

// The progress of an acquisition: state, message, percent (the install event's fields).
using materialOCRInstallEmitter = std::function<void(const std::string&, const std::string&, int)>;

// The operating system and processor this program was built for ("linux", "amd64").
std::pair<std::string, std::string> materialUVBuildPlatform();
Result<materialUVAsset> materialUVAssetFor(const materialUVAssetTable& assets, std::string_view os, std::string_view arch);

// The trimmed `--version` output names uv 0.11.33 ("uv 0.11.33 (build note)").
bool materialUVVersionSupported(std::string_view output);
// `path --version` exits 0 within 5 s (4096 bytes of output kept).
bool runnableMaterialUV(const std::string& path);
// ... and names version 0.11.33.
bool supportedMaterialUV(const std::string& path);

// VUSK_MATERIAL_OCR_UV, then `tooling/uv` of the runtime folder, then "uv" on PATH: the first
// that is supported.
std::optional<std::string> resolveMaterialUV(const std::string& runtimeRoot);
// `tooling/uv` of the runtime folder when validateMaterialUVExecutable accepts it.
Result<std::string> secureMaterialUVExecutable(const std::string& runtimeRoot);
// A regular file, not a link, 1 byte to 100 MiB, mode exactly 0700, unchanged while opened.
Status validateMaterialUVExecutable(int dirFd, const std::string& name);

// GET `url` (HTTPS only, redirects followed but never down to HTTP) into the new file `target`
// (0600), at most `limit` bytes; `progress` gets the percentage of the announced length.
Status downloadMaterialUVArchive(const Context& ctx, const std::string& url, const std::string& target, int64_t limit,
                                 const std::function<void(int)>& progress, const std::string& caFile = "");
// Copies the archive's `uv` (or `uv.exe` from a ZIP) into `name` inside the folder `dirFd`.
Status extractMaterialUVExecutableAt(const std::string& archivePath, int dirFd, const std::string& name);

// A supported uv, downloading and checking it when none is present; events through `emit`.
Result<std::string> ensureMaterialUV(const Context& ctx, const std::string& runtimeRoot, const materialUVSource& source,
                                     const materialOCRInstallEmitter& emit);

}  // namespace vusk::desktop
