// Protocol values that the session handlers decode from their parameters: prompt content
// blocks (flattened into the text a turn runs) and the environment of a tool server the editor
// passes, which comes in two JSON forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::acp {

struct ResourceContents {
  std::string URI;
  std::string MimeType;
  std::string Text;
};

struct ContentBlock {
  std::string Type;
  std::string Text;
  std::optional<ResourceContents> Resource;
  std::string MimeType;
  std::string Data;
};

// Decodes one block; members of the wrong type fail, unknown members are ignored.
Result<ContentBlock> DecodeContentBlock(const json::Value& value);
// The block as sent: `type`, then the members that are set.
json::Value EncodeContentBlock(const ContentBlock& block);

// The text of "text" blocks and of "resource" blocks' text, joined by blank lines and trimmed;
// images, audio, links and unknown kinds give nothing.
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks);

using MCPEnv = std::map<std::string, std::string>;

// Decodes `env`: an array of {name, value} (later names win; a blank name fails with
// "env[<i>].name is required") or an object of strings. Empty or null: no map. Anything else
// fails with "env must be an array of {name,value} objects".
Result<std::optional<MCPEnv>> DecodeMCPEnv(std::string_view raw);

}  // namespace vusk::acp
