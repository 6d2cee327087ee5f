/*
 * Reduces the Markdown copies of one case to a single digest by hashing each copy, then hashing
 * the list of those results. The folder is listed by path, but the copies are examined and opened
 * relative to directory handles taken from the pinned case folder. Each block goes through the
 * text check and the hash in the same pass, so the bytes judged are the bytes hashed. The digest
 * is all or nothing: one Markdown copy that cannot be used ends the call with an error.
 */
#include "desktop/materials/case_privacy_snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/cases/case_root.h"
#include "desktop/materials/case_search.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Only the last extension counts, in either letter case: "a.MD" passes, "a.md.json" does not.
bool MarkdownName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && ToLowerASCII(name.substr(dot)) == ".md";
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Checks one Markdown copy's bytes as they stream past: valid UTF-8, no NUL, not only blanks.
class textCheck {
 public:
  // False once the bytes so far cannot be a valid text.
  bool Feed(std::string_view block) {
    pending_ += block;
    size_t i = 0;
    while (i < pending_.size()) {
      const unsigned char c = static_cast<unsigned char>(pending_[i]);
      const size_t need = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // A block may end inside a character: of 中 (E4 B8 AD) with only E4 B8 read, need is 3 and
      // two bytes wait in pending_. Bytes that can start no character are not waited for and fail
      // below.
      if (pending_.size() - i < need && c >= 0xC2 && c < 0xF5) break;  // completed by the next block
      const size_t n = ValidUtf8SequenceLength(pending_, i);
      if (n == 0 || c == 0) return false;
      if (!seen_text_) {
        seen_text_ = !IsSpace(static_cast<char32_t>(DecodeRune(pending_, i).first));
      }
      i += n;
    }
    pending_.erase(0, i);
    return true;
  }
  // Call after the last block: bytes still pending then mean the file ends in the middle of a
  // character.
  bool Valid() const { return pending_.empty() && seen_text_; }

 private:
  std::string pending_;
  bool seen_text_ = false;
};

// The SHA-256 of the copy `name` below the parsed folder, read in blocks through the handle;
// the file must stay the one that was listed.
Result<std::string> HashCopy(int parsed, const std::string& name, const struct stat& listed) {
  const Error unusable = Error::New(fmt::format("解析材料 {} 无法建立快照", Quote(name)));
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the listing; the
  // S_ISREG check then turns it away.
  UniqueFd fd(::openat(parsed, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, listed)) {
    return unusable;
  }
  Sha256Stream hash;
  textCheck text;
  uint64_t total = 0;
  std::string block(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unusable;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Counted while reading, because a file can grow past the size it was listed with.
    if (total > kMaxSnapshotMarkdownBytes) return unusable;
    const std::string_view got(block.data(), static_cast<size_t>(n));
    if (!text.Feed(got)) return unusable;
    hash.Update(got);
  }
  struct stat after {};
  // The bytes read must equal the size both at opening and now, so a copy that grew or shrank
  // meanwhile gives no digest.
  if (!text.Valid() || ::fstat(fd.get(), &after) != 0 || static_cast<uint64_t>(after.st_size) != total ||
      static_cast<uint64_t>(opened.st_size) != total) {
    return unusable;
  }
  return hash.Hex();
}

}  // namespace

Result<std::string> caseParsedMaterialSnapshotSHA256(std::string_view case_folder) {
  const std::string parsed_path = VUSK_TRY(ensureCaseMaterialDirectories(case_folder, {"案件材料", "解析结果"}));
  auto listed = readCaseSearchDirectory(Context::Background(), parsed_path);
  if (!listed.ok()) return Error::Wrap("读取案件解析材料", listed.error());
  if (listed->cut) return Error::New("解析材料目录项目过多，无法建立完整快照");
  std::vector<std::string> names = std::move(listed->names);
  // Directory order is arbitrary; sorting makes equal contents give equal digests.
  std::sort(names.begin(), names.end());

  // Every copy is reached through the pinned case folder, never through a link.
  pinnedCaseMaterialRoot pinned = VUSK_TRY(pinCaseMaterialRoot(case_folder));
  // O_NOFOLLOW guards only the last path component, hence one openat per folder.
  UniqueFd materials(::openat(pinned.root(), "案件材料", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd parsed(materials.valid()
                      ? ::openat(materials.get(), "解析结果", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -1);
  if (!parsed.valid()) return Error::Wrap("读取案件解析材料", Error::New("解析结果目录不可安全打开"));

  std::string hashed;
  size_t count = 0;
  for (const std::string& name : names) {
    struct stat st {};
    const bool status = ::fstatat(parsed.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if ((status && S_ISDIR(st.st_mode)) || name.starts_with(".") || !MarkdownName(name)) continue;
    // A link, an empty file or one that vanished fails here instead of being skipped, or the
    // digest would silently leave out a copy.
    if (!status || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<uint64_t>(st.st_size) > kMaxSnapshotMarkdownBytes) {
      return Error::New(fmt::format("解析材料 {} 不是可建立快照的普通文件", Quote(name)));
    }
    const std::string sha = VUSK_TRY(HashCopy(parsed.get(), name, st));
    // The byte length in front marks where the name ends, even if it holds ":" or a line break:
    // "a.md" gives "4:a.md:" and its hash.
    hashed += fmt::format("{}:{}:{}\n", name.size(), name, sha);
    ++count;
  }
  // With no copies the hashed text is just "count:0", so an empty folder still has a digest.
  hashed += fmt::format("count:{}", count);
  return Sha256Hex(hashed);
}

}  // namespace vusk::desktop
