// "@" references in a user's input: files, folders, images, recordings, PDFs and resources of
// connected tool servers, resolved into the referenced-context block put in front of the
// user's text, image attachments for the turn, and notes for the references that cannot be
// used (no reference ever stops a turn).
//
// Inside a workspace root every lookup goes through the root's directory handle with openat2
// (beneath the root, no symbolic link at all), so "..", absolute paths and links cannot reach
// anything outside it; nothing is opened that is not a regular file or a folder, and reads are
// capped. The scoped rules (remote front ends) read nothing outside the root, also without one.
//
//   fileref::RefHost host{.root = workspace, .servers = connected};
//   auto got = fileref::ResolveRefs(ctx, host, line);
//   for (auto& n : got.notes) notice(n);
//   send(fileref::WithReferencedContext(got.block, line));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fileref/pdf_text.h"
#include "internal/tool/tool.h"

namespace vusk::fileref {

inline constexpr size_t kMaxDirEntries = 100;
inline constexpr int kMaxDirDepth = 16;
inline constexpr size_t kBinaryProbeBytes = 8192;
inline constexpr size_t kMaxImagesPerTurn = 20;
inline constexpr size_t kMaxImageBytesPerTurn = 33554432;
inline constexpr size_t kMaxImageFileBytes = 10485760;
// The most bytes of the whole referenced-context block of one input.
inline constexpr size_t kMaxReferencedContextBytes = size_t{1} << 20;
inline constexpr char kAttachmentPrefix[] = ".vusk/attachments/";
inline constexpr char kStoredImagePrefix[] = ".vusk/attachments/v1/";

enum class RefKind { kResource, kFile, kImage, kAudio };

struct Ref {
  RefKind kind = RefKind::kFile;
  std::string server;
  std::string uri;
  std::string path;
  std::string raw;  // the token as written after "@"

  friend bool operator==(const Ref&, const Ref&) = default;
};

// What the session hands in. Every function is optional.
struct RefHost {
  std::string root;                  // workspace root; "" none
  std::vector<std::string> servers;  // names of the connected tool servers
  // The text of a tool-server resource; unset: "no MCP servers connected".
  std::function<Result<std::string>(const Context&, const std::string& server,
                                    const std::string& uri)>
      read_resource;
  // The PDF extractor; unset: ExtractPdfText with `pdf_options`.
  PdfExtractor extract_pdf;
  PdfExtractOptions pdf_options;
  // A stored image named without a workspace root: its data URL (the controller's reader).
  std::function<Result<std::string>(const std::string& path)> read_attachment;
  // Scales a large image for vision: (bytes, media type) -> (bytes, media type); unset: as is.
  std::function<Result<std::pair<std::string, std::string>>(std::string raw, std::string mime)>
      scale_image;
};

// The "@" tokens of a line: trailing ".,;!?)]}" trimmed, empty and repeated ones dropped.
std::vector<std::string> ParseRefTokens(std::string_view line);

// The usable references of a line; tokens that name nothing are dropped.
std::vector<Ref> DetectRefs(const RefHost& host, std::string_view line, bool scoped_only);
bool HasRefs(const RefHost& host, std::string_view line);

struct ResolvedRefs {
  std::string block;               // the tagged blocks; "" when none
  std::vector<std::string> notes;  // "@<token> — <why>"
};
ResolvedRefs ResolveRefs(const Context& ctx, const RefHost& host, std::string_view line);
// Nothing outside the workspace root is read (remote front ends).
ResolvedRefs ResolveScopedRefs(const Context& ctx, const RefHost& host, std::string_view line);

// The model's text: "Referenced context:\n\n<block>\n\n<text>", or `text` when `block` is empty.
std::string WithReferencedContext(std::string_view block, std::string_view text);

// Refuses a reference to a stored-key file ("credentials file is not shown") or into the
// program's support folder, whatever the root (HOME and / included) and the front end; the check
// the file tools use (config/stored_keys.h).
Status RefusePrivateRef(const RefHost& host, const std::string& path);

// The content of a file or folder reference, as it goes into its block.
Result<std::string> ReadFileRef(const RefHost& host, const std::string& path);

// The media type of an image by its leading bytes, else by extension; "" for other files.
std::string ImageMime(std::string_view head, std::string_view path);

struct PreparedImages {
  std::vector<tool::UserImage> images;
  std::vector<std::string> notes;
};
// The images a line names, saved into the workspace's attachment store (at most 20, 32 MiB).
PreparedImages PrepareImageAttachments(const RefHost& host, std::string_view line);

// A line that is only the path of an existing file (quotes removed): "@" + the path.
std::optional<std::string> FileRefLine(std::string_view line);
// A line starting with an absolute path of an existing file (also with ":line[:col]" after it):
// "@" + the path.
std::optional<std::string> SlashPathLineRef(std::string_view line, const std::string& root);
// A line starting with an absolute path of at least two elements, existing or not.
bool SlashPathLikeLine(std::string_view line);

}  // namespace vusk::fileref
