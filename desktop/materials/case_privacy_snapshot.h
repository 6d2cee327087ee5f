// The parsed-material snapshot digest: one SHA-256 over the names and contents of the Markdown
// copies in a case's "案件材料/解析结果", so that a prompt prepared from the materials can be
// checked, when it is sent, against the materials as they are then. Renaming, editing, adding or
// removing a Markdown copy changes it; the semantic records and reports do not enter it.
//
//   const std::string digest = VUSK_TRY(caseParsedMaterialSnapshotSHA256(root));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

// The largest Markdown copy the digest hashes: the materials' own read limit, so one large
// material never stops the digest of the case.
inline constexpr uint64_t kMaxSnapshotMarkdownBytes = 20ull << 20;

// 64 lower-case hex digits of SHA-256 over "len:name:sha256\n" per copy in byte order of the
// names, then "count:N". Writes nothing but the folders the case's material chain may lack.
Result<std::string> caseParsedMaterialSnapshotSHA256(std::string_view case_folder);

}  // namespace vusk::desktop
