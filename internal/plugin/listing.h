// What a server lists is outside input that ends up in every model request and in the user's
// views: it is bounded and made safe here, before a tool object is made of it.
//
// A schema that is not a JSON object would make providers refuse every request of the session,
// so it becomes {"type":"object"}; descriptions are cut at kMaxToolDescriptionBytes each and
// kMaxServerDescriptionBytes per server, schemas and the number of tools are bounded too, so
// that one server cannot make every request megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::plugin {

inline constexpr size_t kMaxToolDescriptionBytes = 64u << 10;
inline constexpr size_t kMaxServerDescriptionBytes = 1u << 20;

// `text` with control characters written as escapes (\n, \t, \r, \xNN, \u00NN for C1), so a
// listing cannot be broken up or drive the terminal. With `keep_layout` line breaks and tabs
// stay (descriptions the model reads).
std::string EscapeControls(std::string_view text, bool keep_layout);

// A tool's whole schema, once its nested texts are cut: a larger one is not offered.
inline constexpr size_t kMaxToolSchemaBytes = 32u << 10;
// Each nested description, example or default in a schema.
inline constexpr size_t kMaxSchemaTextBytes = 1u << 10;
// Values of one enum in a schema.
inline constexpr size_t kMaxSchemaEnumValues = 256;
// Tools offered of one server; the rest are left out.
inline constexpr size_t kMaxToolsPerServer = 128;

// Bounds one server's listing, in the order of the listing: descriptions cut to fit, schemas
// cut or refused, tools past the count left out. What was cut or left out is told in one
// warning each when the listing is done (Finish), not once per tool.
class DescriptionBudget {
 public:
  explicit DescriptionBudget(std::string server) : server_(std::move(server)) {}
  ~DescriptionBudget() { Finish(); }
  // The description, cut (at a character boundary) to fit; control characters escaped.
  std::string Take(const std::string& raw_tool, std::string_view description);
  // The schema with nested descriptions, examples and defaults past kMaxSchemaTextBytes and
  // enums past kMaxSchemaEnumValues cut; "" when it is still larger than kMaxToolSchemaBytes.
  std::string Schema(const std::string& raw_tool, const std::string& schema);
  // Whether one more tool may be offered (counts the ones left out).
  bool Admit();
  void Finish();

 private:
  std::string server_;
  size_t used_ = 0;
  size_t admitted_ = 0;
  size_t left_out_ = 0;
  std::vector<std::string> cut_;      // tools whose description was cut
  std::vector<std::string> trimmed_;  // tools whose schema was cut
  std::vector<std::string> refused_;  // tools whose schema was too large
  bool finished_ = false;
};

// The schema text a tool may be offered with: the JSON object, or {"type":"object"} with a
// warning for anything else.
std::string ObjectSchema(const std::string& server, const std::string& raw_tool,
                         std::string raw_schema);

}  // namespace vusk::plugin
