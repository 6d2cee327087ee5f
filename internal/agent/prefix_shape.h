// The prompt-cache diagnostics of model requests: the shape of the prompt prefix (system prompt
// and tool schemas) captured before each request and compared with the previous one, so that a
// cache miss can be traced to a changed system prompt, a changed tool list or a rewritten log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/event/event.h"
#include "internal/provider/message.h"

namespace vusk::agent {

struct PrefixShape {
  std::string SystemHash;  // 16 hex digits each
  std::string ToolsHash;
  std::string PrefixHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;  // bytes of the tool JSON / 4
};

// A copy sorted by name, then description, then parameter JSON.
std::vector<provider::ToolSchema> NormalizeToolSchemas(const std::vector<provider::ToolSchema>& schemas);
// The normalised schemas as one compact JSON array of {"name","description","parameters"}
// (parameters compacted, < > & escaped): the bytes that tool-set hashes are taken of.
std::string CanonicalToolsJSON(const std::vector<provider::ToolSchema>& schemas);
// The first 8 bytes of the SHA-256 of the value's JSON, as 16 lower-case hex digits.
std::string ShortHash(const json::Value& value);
PrefixShape CaptureShape(const std::string& system_prompt,
                         const std::vector<provider::ToolSchema>& schemas, int64_t rewrite_version);
// Reasons in the order "system", "tools", "log_rewrite".
event::CacheDiagnostics CompareShape(const PrefixShape& previous, const PrefixShape& current,
                                     const std::optional<provider::Usage>& usage);

}  // namespace vusk::agent
