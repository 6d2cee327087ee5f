// Front matter: the metadata block between two "---" lines at the top of a Markdown file.
//
// Skill files, custom commands, memory notes and output styles are all read through `Split`,
// which understands a small fixed subset of YAML: `key: value` lines, quoted values, "-" lists
// under an empty value (joined with ", ") and "|" / ">" block scalars. It never fails: a text
// without a complete block gives an empty map and the whole text as body.
//
//   auto doc = frontmatter::Split(text);
//   std::string name = doc.meta["name"];  // keys are lower case
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vusk::frontmatter {

struct Document {
  std::map<std::string, std::string> meta;  // lower-case keys; the last of a repeated key wins
  std::string body;                         // line ends normalised to "\n"
};

Document Split(std::string_view text);

// A Markdown file's bytes as the readers take them: a leading UTF-8 byte-order mark dropped and
// every CRLF turned into LF.
std::string NormalizeText(std::string_view bytes);

}  // namespace vusk::frontmatter
