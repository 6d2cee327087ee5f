/*
 * Finds "@" references in a line and turns them into a block of context for the model.
 * ParseRefTokens cuts out the words, DetectRefs keeps those that name a known server's resource or
 * an existing path, and Resolve reads each one and wraps it in a tagged block. A reference that
 * cannot be read or does not fit becomes a note, and the others still go through. A non-empty root
 * confines all path lookups; without one, paths are taken as the process sees them.
 */
#include "internal/fileref/refs.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/fileref/ref_fs.h"

namespace vusk::fileref {
namespace {

using internal::HasAudioExtension;
using internal::HasImageExtension;

// Punctuation that more likely ends the sentence than the name: "(see @a.txt)." refers to "a.txt".
constexpr std::string_view kTrailingPunct = ".,;!?)]}";

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only paths under the attachment prefix become images or audio, judged by extension. A picture
// elsewhere stays a file here, and PrepareImageAttachments picks it up by its extension.
RefKind KindOfPath(std::string_view path) {
  if (path.rfind(kAttachmentPrefix, 0) == 0) {
    if (HasImageExtension(path)) return RefKind::kImage;
    if (HasAudioExtension(path)) return RefKind::kAudio;
  }
  return RefKind::kFile;
}

std::string Block(std::string_view tag, std::string_view attr, std::string_view body) {
  std::string out;
  out.append("<").append(tag).append(" ").append(attr).append(">\n");
  out.append(body).append("\n</").append(tag).append(">");
  return out;
}

std::string Quoted(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

ResolvedRefs Resolve(const Context& ctx, const RefHost& host, std::string_view line,
                     bool scoped_only) {
  ResolvedRefs out;
  // Lets `add` name the reference in its note; it must be set before each call.
  const Ref* current = nullptr;
  // The whole block has a bound as each file has one: a turn naming many large files still runs
  // (and its records stay within their limits), with a note for each reference left out.
  auto add = [&](std::string_view tag, std::string_view attr, std::string_view body) {
    std::string block = Block(tag, attr, body);
    // The blank line between blocks counts toward the limit. A block that does not fit is skipped
    // whole, and a smaller one after it may still be added.
    const size_t sep = out.block.empty() ? 0 : 2;
    if (out.block.size() + sep + block.size() > kMaxReferencedContextBytes) {
      out.notes.push_back("@" + current->raw + " — not attached: referenced context limit (" +
                          std::to_string(kMaxReferencedContextBytes) + " bytes) reached");
      return;
    }
    if (sep) out.block += "\n\n";
    out.block += block;
  };
  const std::vector<Ref> refs = DetectRefs(host, line, scoped_only);
  for (const Ref& ref : refs) {
    current = &ref;
    switch (ref.kind) {
      case RefKind::kResource: {
        Result<std::string> text = host.read_resource
                                       ? host.read_resource(ctx, ref.server, ref.uri)
                                       : Result<std::string>(Error::New("no MCP servers connected"));
        if (!text.ok()) {
          out.notes.push_back("@" + ref.raw + " — " + text.error().Text());
          // Moves on to the next reference: inside a switch, continue still belongs to the loop.
          continue;
        }
        add("resource", Quoted("ref", "@" + ref.raw), *text);
        break;
      }
      case RefKind::kFile: {
        auto content = ReadFileRef(host, ref.path);
        if (!content.ok()) {
          out.notes.push_back("@" + ref.raw + " — " + content.error().Text());
          continue;
        }
        // ReadFileRef returns plain text for files and folders alike, so the status is taken again
        // to choose the tag. If that fails, the tag stays "file".
        bool dir = false;
        if (host.root.empty()) {
          struct stat st;
          dir = ::stat(ref.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        } else if (auto c = internal::OpenRoot(host.root); c.ok()) {
          // ref.path is already relative to the root, as DetectRefs stored it, so it is not passed
          // through WorkspaceRel again.
          auto st = internal::StatBeneath(*c, ref.path);
          dir = st.ok() && S_ISDIR(st->st_mode);
        }
        add(dir ? "dir" : "file", Quoted("path", ref.path), *content);
        break;
      }
      // Only a pointer is added; the image bytes travel separately through
      // PrepareImageAttachments.
      case RefKind::kImage:
        add("image", Quoted("path", ref.path),
            "[image attachment available at @" + ref.path +
                " and attached to this turn as model image input when the selected model "
                "supports vision; no local extraction tool is needed for direct visual "
                "understanding]");
        break;
      case RefKind::kAudio:
        add("audio", Quoted("path", ref.path),
            "[audio attachment ready for direct local transcription. When the user asks to "
            "transcribe, summarize, or organize this recording, call transcribe_audio exactly "
            "once with file_path=\"" +
                ref.path +
                "\". Pass this workspace-relative path directly. Do not use bash, pwd, ls, find, "
                "or another file-search tool to locate it.]");
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseRefTokens(std::string_view line) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '@') continue;
    size_t end = i + 1;
    while (end < line.size() && !IsSpace(static_cast<unsigned char>(line[end]))) ++end;
    std::string token(line.substr(i + 1, end - i - 1));
    // The run after "@" may itself hold "@": the whole run is the token.
    i = end == i + 1 ? i : end - 1;
    while (!token.empty() && kTrailingPunct.find(token.back()) != std::string_view::npos) {
      token.pop_back();
    }
    // Duplicates are compared after trimming, so "@a.txt," and "@a.txt" count as one, at the place
    // of the first.
    if (token.empty() || std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<Ref> DetectRefs(const RefHost& host, std::string_view line, bool scoped_only) {
  std::vector<Ref> refs;
  std::optional<internal::Confined> confined;
  if (!host.root.empty()) {
    if (auto c = internal::OpenRoot(host.root); c.ok()) confined = std::move(*c);
  }
  for (const std::string& token : ParseRefTokens(line)) {
    size_t colon = token.find(':');
    if (colon != std::string::npos && colon != 0 && colon + 1 != token.size()) {
      std::string server = token.substr(0, colon);
      if (std::find(host.servers.begin(), host.servers.end(), server) != host.servers.end()) {
        refs.push_back({.kind = RefKind::kResource,
                        .server = server,
                        .uri = token.substr(colon + 1),
                        .path = "",
                        .raw = token});
        continue;
      }
    }
    if (!host.root.empty()) {
      // The root is set but could not be opened. Path tokens are dropped instead of being looked
      // up from the working directory; resources above still work.
      if (!confined) continue;
      auto rel = internal::WorkspaceRel(confined->abs_root, token);
      if (!rel || !internal::StatBeneath(*confined, *rel).ok()) continue;
      // `path` is the cleaned form and `raw` what was typed: "./src//a.c" is read as "src/a.c" but
      // named in notes as written.
      refs.push_back({.kind = KindOfPath(*rel), .server = "", .uri = "", .path = *rel, .raw = token});
      continue;
    }
    // With no root, a scoped call keeps resource references only.
    if (scoped_only || token.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::stat(token.c_str(), &st) != 0) continue;
    refs.push_back({.kind = KindOfPath(token), .server = "", .uri = "", .path = token, .raw = token});
  }
  return refs;
}

// Does the full detection, with its file system lookups, and throws the list away.
bool HasRefs(const RefHost& host, std::string_view line) {
  return !DetectRefs(host, line, false).empty();
}

ResolvedRefs ResolveRefs(const Context& ctx, const RefHost& host, std::string_view line) {
  return Resolve(ctx, host, line, false);
}

// Differs from ResolveRefs only when the host has no root.
ResolvedRefs ResolveScopedRefs(const Context& ctx, const RefHost& host, std::string_view line) {
  return Resolve(ctx, host, line, true);
}

std::string WithReferencedContext(std::string_view block, std::string_view text) {
  // Without references the text passes unchanged, with no heading.
  if (block.empty()) return std::string(text);
  std::string out = "Referenced context:\n\n";
  out.append(block).append("\n\n").append(text);
  return out;
}

}  // namespace vusk::fileref
