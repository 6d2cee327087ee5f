/*
 * Keeps one downloaded update on disk and hands it back only after checking it again. The folder
 * named by Settings is the only state: nothing is held in memory between calls, and a record links
 * the artifact to its version, channel, platform and digest. Saving writes the artifact, then its
 * signature, then the record, so the record is the step that publishes a download. Reading goes
 * the other way: the record is parsed, its path confined to the folder, and only then is the
 * artifact opened and its digest and signature checked.
 */
#include "desktop/update/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/file_sha256.h"
#include "internal/fileutil/read.h"
#include "internal/minisign/minisign.h"

namespace vusk::desktop::update {
namespace {

// These caps are 65536 and 8192 bytes; the first bounds both the read of the record and its
// parsing.
constexpr size_t kMaxMetadataBytes = 64 << 10;
constexpr size_t kMaxSignatureBytes = 8 << 10;
constexpr std::string_view kMetadataName = "downloaded.json";

// A folder of the cache chain: made 0700 when missing, and never a link or another kind of file.
Status EnsurePrivateDir(const std::string& dir) {
  // Creating first and accepting EEXIST leaves no gap between a test and the creation. A folder
  // that was already there keeps its mode.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::New("update: create cache folder " + dir + ": " + std::strerror(errno));
  struct stat st {};
  // lstat describes a link itself instead of its target, so a link to a folder fails the S_ISDIR
  // test below.
  if (lstat(dir.c_str(), &st) != 0) return Error::New("update: cache folder " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error::New("update: cache folder " + dir + " is not a folder");
  return Ok();
}

// Only builds the path; updateCacheDir is what creates the folders.
std::string CacheDirPath(const Settings& settings) {
  return config::JoinPath({settings.cacheBaseDir, "VUSK", "updates"});
}

// The recorded artifact path must be a plain name directly inside the cache folder: a changed
// downloaded.json cannot make the updater read or install any other file.
Status CheckInsideCache(const Settings& settings, const std::string& path) {
  const std::string dir = CacheDirPath(settings);
  // The text before the last slash must equal the folder exactly, with no normalising. For a
  // folder D, "D/a.tar.gz" passes, while "D/sub/a" leaves "D/sub" and "D/../a" leaves "D/..", so
  // both fail.
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (slash == std::string::npos || path.substr(0, slash) != dir || name.empty() || name == "." || name == "..")
    return Error::New("update: cached artifact " + Quote(path) + " is outside the update cache");
  return Ok();
}

Result<std::string> ReadCacheFile(const Settings& settings, const std::string& path, size_t limit) {
  return fileutil::ReadRegularFile(path, {.max_bytes = limit, .beneath = CacheDirPath(settings)});
}

// A missing key and a null both come back as an empty string, which lets loadCachedUpdate refuse
// incomplete records in one test. Another type is an error.
Result<std::string> TextField(const json::Value& doc, std::string_view key) {
  auto it = doc.find(std::string(key));
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New("update: cached metadata: " + std::string(key) + " is not a string");
  return it->get<std::string>();
}

}  // namespace

std::string sha256Hex(std::string_view bytes) { return Sha256Hex(bytes); }

Status checkSHA256(std::string_view bytes, std::string_view expected) {
  const std::string got = sha256Hex(bytes);
  // Only the expected digest needs lowering, because sha256Hex already gives lower case.
  if (got == ToLowerASCII(expected)) return Ok();
  return Error::New("update: sha256 mismatch: got " + got + " want " + std::string(expected));
}

// A file that cannot be read counts as a mismatch, not as an error.
bool fileSHA256Matches(const std::string& path, std::string_view expected) {
  auto digest = fileutil::FileSHA256(path);
  return digest.ok() && *digest == ToLowerASCII(expected);
}

Status verifyWith(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto key = minisign::ParsePublicKey(publicKey);
  if (!key.ok()) return Error::Wrap("update: parse public key", key.error());
  auto trusted = minisign::Verify(*key, message, signature);
  // The cause is attached without entering the message, so the text stays the same for each
  // verification failure; a key error does show its cause.
  if (!trusted.ok()) return Error::WithCause("update: signature verification failed", trusted.error());
  return Ok();
}

Result<std::string> updateCacheDir(const Settings& settings) {
  if (settings.cacheBaseDir.empty()) return Error::New("update: no cache folder");
  // The base is the user's own cache folder (it may be a link); the two folders of ours are not.
  if (mkdir(settings.cacheBaseDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::New("update: create cache folder " + settings.cacheBaseDir + ": " + std::strerror(errno));
  // mkdir makes one level at a time, so each parent has to be in place before its child.
  VUSK_TRY(EnsurePrivateDir(config::JoinPath({settings.cacheBaseDir, "VUSK"})));
  const std::string dir = CacheDirPath(settings);
  VUSK_TRY(EnsurePrivateDir(dir));
  // A writer killed mid-write leaves its temporary file; an artifact-sized one is worth removing.
  fileutil::SweepStaleTemps(dir, ".atomic-");
  return dir;
}

std::string updateMetadataPath(const Settings& settings) {
  return config::JoinPath({CacheDirPath(settings), std::string(kMetadataName)});
}

Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  VUSK_TRY(fileutil::AtomicWriteFile(path, bytes, static_cast<mode_t>(mode)));
  // A rename lasts through a power loss only once its folder is flushed too. The folder of "a/b"
  // is "a", of "/b" is "/", and of a bare "b" is ".".
  const size_t slash = path.rfind('/');
  return fileutil::SyncDirectory(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

Result<CachedUpdate> saveCachedUpdate(const Settings& settings, const std::string& version, const Asset& asset,
                                      std::string_view bytes, std::string_view signature) {
  // Checked before the folder is even created, so a mismatch leaves the disk as it was.
  VUSK_TRY(checkSHA256(bytes, asset.sha256));
  const std::string dir = VUSK_TRY(updateCacheDir(settings));
  // The size is counted from the bytes in hand, while the digest keeps the case it was given in.
  // The file name comes from assetFileName, which yields a plain name that CheckInsideCache
  // accepts later.
  CachedUpdate rec{.version = version,
                   .channel = settings.channel,
                   .platform = settings.platform,
                   .path = config::JoinPath({dir, assetFileName(asset, version, settings.platform)}),
                   .size = static_cast<int64_t>(bytes.size()),
                   .sha256 = asset.sha256,
                   .downloadedAt = FormatRFC3339Fixed(
                       settings.now ? settings.now() : std::chrono::system_clock::now(), 0)};
  VUSK_TRY(writeAtomic(rec.path, bytes, 0600));
  // The signature stays beside the artifact, so that an installation checks it again.
  VUSK_TRY(writeAtomic(rec.path + ".minisig", signature, 0600));
  json::Value doc = {{"version", rec.version}, {"channel", rec.channel},   {"platform", rec.platform},
                     {"path", rec.path},       {"size", rec.size},         {"sha256", rec.sha256},
                     {"downloadedAt", rec.downloadedAt}};
  const std::string text = VUSK_TRY(json::Write(doc, {.indent = "  ", .trailing_newline = true}));
  // The record goes last. If the process stops earlier, the old record remains, and should it name
  // the same file, its digest no longer fits the new bytes and the copy is refused.
  VUSK_TRY(writeAtomic(updateMetadataPath(settings), text, 0600));
  return rec;
}

// Judges only the form of the record. The path is not yet confined and the artifact not opened, so
// callers must do both checks before using it.
Result<CachedUpdate> loadCachedUpdate(const Settings& settings) {
  const std::string text = VUSK_TRY(ReadCacheFile(settings, updateMetadataPath(settings), kMaxMetadataBytes));
  json::Value doc = VUSK_TRY(json::ParseStrict(text, kMaxMetadataBytes).Wrap("update: cached metadata"));
  if (!doc.is_object()) return Error::New("update: cached metadata is not a JSON object");
  CachedUpdate rec;
  rec.version = VUSK_TRY(TextField(doc, "version"));
  rec.channel = VUSK_TRY(TextField(doc, "channel"));
  rec.platform = VUSK_TRY(TextField(doc, "platform"));
  rec.path = VUSK_TRY(TextField(doc, "path"));
  rec.sha256 = VUSK_TRY(TextField(doc, "sha256"));
  rec.downloadedAt = VUSK_TRY(TextField(doc, "downloadedAt"));
  if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
    // The parser may hold a number as unsigned, and 9223372036854775808 would not fit int64_t. A
    // fraction such as 18.5 is refused as well.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}))
      return Error::New("update: cached metadata: size is not an integer");
    rec.size = it->get<int64_t>();
  }
  // An absent size stays 0 and an absent download time stays empty; neither makes the record
  // incomplete.
  if (rec.version.empty() || rec.channel.empty() || rec.platform.empty() || rec.path.empty() || rec.sha256.empty())
    return Error::New("update: cached metadata is incomplete");
  return rec;
}

bool cachedUpdateMatches(const Settings& settings, const std::string& version, const Asset& asset) {
  auto rec = loadCachedUpdate(settings);
  // Evaluation stops at the first difference: hashing the whole file comes last, and after the
  // path check, so a record pointing elsewhere never gets that file opened. The signature is left
  // to readVerifiedCachedUpdate.
  return rec.ok() && rec->version == version && rec->channel == settings.channel &&
         rec->platform == settings.platform && ToLowerASCII(rec->sha256) == ToLowerASCII(asset.sha256) &&
         asset.size == rec->size && CheckInsideCache(settings, rec->path).ok() &&
         fileSHA256Matches(rec->path, rec->sha256);
}

Result<VerifiedUpdate> readVerifiedCachedUpdate(const Settings& settings) {
  VerifiedUpdate out;
  out.record = VUSK_TRY(loadCachedUpdate(settings));
  const CachedUpdate& rec = out.record;
  if (rec.channel != settings.channel)
    return Error::New("update: cached update is for " + rec.channel + " channel, current channel is " + settings.channel);
  if (rec.platform != settings.platform)
    return Error::New("update: cached update is for " + rec.platform + ", current platform is " + settings.platform);
  VUSK_TRY(CheckInsideCache(settings, rec.path));
  // At most 1073741824 bytes are read, once. The digest and signature are checked on this buffer
  // and the same buffer is returned, so a later change of the file cannot affect the result.
  out.bytes = VUSK_TRY(ReadCacheFile(settings, rec.path, static_cast<size_t>(int64_t{1} << 30)));
  VUSK_TRY(checkSHA256(out.bytes, rec.sha256));
  const std::string signature = VUSK_TRY(ReadCacheFile(settings, rec.path + ".minisig", kMaxSignatureBytes));
  // The key comes from the settings and not from the cache, so rewriting artifact and record
  // together still fails here.
  VUSK_TRY(verifyWith(settings.publicKey, out.bytes, signature));
  return out;
}

}  // namespace vusk::desktop::update
