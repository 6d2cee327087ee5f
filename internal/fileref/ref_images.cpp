// Turning the image references of a line into image attachments of the turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/attachment/attachment.h"
#include "internal/fileref/ref_fs.h"
#include "internal/fileref/refs.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/provider/provider.h"
#include "internal/store/base64.h"

namespace vusk::fileref {
namespace {

constexpr char kSizeError[] = "image must be between 1 byte and 10 MB";

// Expects the raw file bytes. The size limit applies to them before any scaling, and the type is
// detected from the content, so a wrong extension does not matter here.
Result<std::string> DataURLFromBytes(const RefHost& host, std::string raw,
                                     const std::string& path) {
  if (raw.empty() || raw.size() > kMaxImageFileBytes) return Error::New(kSizeError);
  std::string mime = attachment::DetectedMime(raw);
  if (mime.empty()) return Error::New(path + " is not a supported image");
  if (host.scale_image) {
    // Scaling may change the format as well as the bytes, so both are replaced together; the URL
    // must name the type of the bytes it carries.
    auto scaled = VUSK_TRY(host.scale_image(std::move(raw), mime));
    raw = std::move(scaled.first);
    mime = std::move(scaled.second);
  }
  return "data:" + mime + ";base64," + store::Base64Encode(raw);
}

// Through the root's handle: no link, a regular file of 1 byte to 10 MiB, the same file when
// opened as when looked at.
Result<std::string> FileImageDataURL(const RefHost& host, const Ref& ref) {
  if (host.root.empty()) return Error::New("workspace root is required for file image references");
  VUSK_TRY(RefusePrivateRef(host, ref.path));
  auto c = VUSK_TRY(internal::OpenRoot(host.root));
  auto rel = internal::WorkspaceRel(c.abs_root, ref.path);
  // A path outside the root is reported in the same way as a file that does not exist.
  if (!rel) return fileutil::OsError("open", ref.path, ENOENT);
  // The last element is looked at without following it; links before it are refused as well.
  auto probe = fileutil::OpenBeneath(c.root_fd.get(), *rel, O_PATH, *rel);
  if (!probe.ok()) {
    if (probe.error().Has(fileutil::kLinkRefused)) {
      return Error::New("image path must not be a symlink");
    }
    return probe.error();
  }
  struct stat looked;
  if (::fstat(probe->get(), &looked) != 0) return fileutil::OsError("stat", *rel, errno);
  if (!S_ISREG(looked.st_mode) || looked.st_size <= 0 ||
      static_cast<size_t>(looked.st_size) > kMaxImageFileBytes) {
    return Error::New(kSizeError);
  }
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the probe.
  auto fd = VUSK_TRY(fileutil::OpenBeneath(c.root_fd.get(), *rel, O_RDONLY | O_NONBLOCK, *rel));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return fileutil::OsError("stat", *rel, errno);
  // An inode number is unique only within its device, so both are compared. The probe is still
  // open here, which keeps its inode number from being reused by a new file.
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
    return Error::New("image changed while opening");
  }
  // The cap is applied again while reading, since the file may have grown after its status was
  // taken.
  auto raw = fileutil::ReadAllCapped(fd.get(), kMaxImageFileBytes, *rel);
  if (!raw.ok()) {
    if (raw.error().Has(fileutil::kFileTooLarge)) return Error::New(kSizeError);
    return raw.error();
  }
  return DataURLFromBytes(host, std::move(*raw), ref.path);
}

// Without a root, a stored attachment is read through the host's hook, while a plain file
// reference ends in the error of FileImageDataURL. With a root, both kinds take the file route.
Result<std::string> ImageDataURL(const RefHost& host, const Ref& ref) {
  if (ref.kind != RefKind::kFile && ref.kind != RefKind::kImage) {
    return Error::New("reference is not an image");
  }
  if (ref.kind == RefKind::kImage && host.root.empty()) {
    if (!host.read_attachment) {
      return Error::New("workspace root is required for file image references");
    }
    return host.read_attachment(ref.path);
  }
  return FileImageDataURL(host, ref);
}

}  // namespace

// Each reference goes through a data URL, is decoded again and saved as an attachment. A failure
// costs only that reference and leaves a note; reaching a turn limit ends the loop with one note
// for all that remain.
PreparedImages PrepareImageAttachments(const RefHost& host, std::string_view line) {
  PreparedImages out;
  size_t total = 0;
  for (const Ref& ref : DetectRefs(host, line, false)) {
    bool wanted = ref.kind == RefKind::kImage ||
                  (ref.kind == RefKind::kFile && internal::HasImageExtension(ref.path));
    if (!wanted) continue;
    // Counts images already attached, so references that failed do not use up a place.
    if (out.images.size() >= kMaxImagesPerTurn) {
      out.notes.push_back("image attachment limit reached (" + std::to_string(kMaxImagesPerTurn) +
                          " per turn)");
      break;
    }
    const std::string failed = "@" + ref.raw + " — image not attached: ";
    auto url = ImageDataURL(host, ref);
    if (!url.ok()) {
      out.notes.push_back(failed + url.error().Text());
      continue;
    }
    auto parsed = provider::ParseImageDataURL(*url);
    if (!parsed) {
      out.notes.push_back(failed + "invalid image payload");
      continue;
    }
    // Decoded again because the host's hook or the scaler may have supplied the bytes; the limit
    // below and the saved file concern these, not the file on disk.
    auto raw = store::Base64Decode(parsed->second);
    if (!raw.ok()) {
      out.notes.push_back(failed + "invalid base64 payload");
      continue;
    }
    if (raw->size() + total > kMaxImageBytesPerTurn) {
      out.notes.push_back("image attachment byte limit reached (" +
                          std::to_string(kMaxImageBytesPerTurn >> 20) + " MB per turn)");
      break;
    }
    // A path that starts with the stored image prefix is saved without a name; other images keep
    // the last element of their path.
    std::string name =
        ref.path.rfind(kStoredImagePrefix, 0) == 0 ? "" : fileutil::Base(ref.path);
    auto saved = attachment::SaveImage(host.root, *raw, parsed->first, name);
    if (!saved.ok()) {
      out.notes.push_back(failed + saved.error().Text());
      continue;
    }
    total += static_cast<size_t>(saved->Ref.Bytes);
    out.images.push_back(tool::UserImage{.DataURL = *url, .Ref = saved->Ref});
  }
  return out;
}

}  // namespace vusk::fileref
