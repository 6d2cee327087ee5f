// Splits one knowledge document into chunks that follow its own structure: Markdown headings,
// the 编/章/节/条 hierarchy of statutes, the fixed section phrases of court judgments and
// numbered paragraphs. Each chunk carries its heading path, its article, its byte range in the
// normalised text ("\r\n" -> "\n", NUL bytes dropped) and content-derived identifiers, so a hit
// can be cited and traced back to the exact bytes it came from. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::knowledgeindex {

inline constexpr int64_t kTargetChunkRunes = 1800;
inline constexpr int64_t kMaxChunkRunes = 2400;
inline constexpr int64_t kChunkOverlapRunes = 160;
inline constexpr int64_t kMaxSectionsPerDocument = 20000;
inline constexpr int64_t kMaxChunksPerDocument = 20000;
inline constexpr int64_t kMaxHeadingRunes = 300;
inline constexpr int64_t kMaxArticleNumberRunes = 80;
inline constexpr int64_t kMaxStructuredMetaBytes = 64 << 20;

struct Chunk {
  std::string ID;  // SHA-256 of the chunk identity (position, document hash, content)
  std::string DocumentPath;
  int64_t ChunkIndex = 0;
  std::string Title;
  // Enclosing headings, outermost first; absent (not empty) before the first heading.
  std::optional<std::vector<std::string>> HeadingPath;
  std::string ArticleNumber;  // e.g. 第十二条之一; empty outside a 条 section
  std::string Content;        // trimmed, never empty
  std::string DocumentHash;
  std::string ChunkHash;     // SHA-256 of Content
  std::string ProvenanceID;  // 24 hex digits
  int64_t CharStart = 0;     // byte offsets of the untrimmed fragment in the normalised text
  int64_t CharEnd = 0;
};

// A recognised heading line.
struct HeadingMarker {
  int Level = 0;
  std::string Label;
  std::string ArticleNumber;
};

// The heading `line` (without its line feed) opens, if it is one.
std::optional<HeadingMarker> ParseHeadingMarker(std::string_view line);

// "\r\n" becomes "\n" and NUL bytes are dropped; chunk offsets refer to this form.
std::string NormaliseDocumentText(std::string_view content);

// The chunks of one document in order; fails with the context's error or with a per-document
// limit ("文档结构化章节超过每文档上限 20000" and the like), never with a partial list.
Result<std::vector<Chunk>> ChunkDocument(const Context& ctx, std::string_view relative_path,
                                         std::string_view title, std::string_view content,
                                         std::string_view document_hash);

}  // namespace vusk::knowledgeindex
