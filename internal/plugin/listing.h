// What a server lists is outside input that ends up in every model request and in the user's
// views: it is bounded and made safe here, before a tool object is made of it.
//
// A schema that is not a JSON object would make providers refuse every request of the session,
// so it becomes {"type":"object"}; descriptions are cut at kMaxToolDescriptionBytes each and
// kMaxServerDescriptionBytes per server; each of these is logged as a warning naming the tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vusk::plugin {

inline constexpr size_t kMaxToolDescriptionBytes = 64u << 10;
inline constexpr size_t kMaxServerDescriptionBytes = 1u << 20;

// `text` with control characters written as escapes (\n, \t, \r, \xNN, \u00NN for C1), so a
// listing cannot be broken up or drive the terminal. With `keep_layout` line breaks and tabs
// stay (descriptions the model reads).
std::string EscapeControls(std::string_view text, bool keep_layout);

// Bounds the descriptions of one server's listing, in the order of the listing.
class DescriptionBudget {
 public:
  explicit DescriptionBudget(std::string server) : server_(std::move(server)) {}
  // The description, cut (at a character boundary) to fit; control characters escaped.
  std::string Take(const std::string& raw_tool, std::string_view description);

 private:
  std::string server_;
  size_t used_ = 0;
};

// The schema text a tool may be offered with: the JSON object, or {"type":"object"} with a
// warning for anything else.
std::string ObjectSchema(const std::string& server, const std::string& raw_tool,
                         std::string raw_schema);

}  // namespace vusk::plugin
