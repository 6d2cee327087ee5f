#include "internal/sessionfile/json_stream.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vusk::sessionfile::detail {

size_t SkipJSONSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t JSONValueEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"' || c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '{' &&
         s[i] != '[')
    ++i;
  return i;
}

namespace {

// Accepts every event and records where the first fault is.
struct FaultFinder : nlohmann::json_sax<nlohmann::json> {
  bool failed = false;
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    position = pos;
    return false;
  }
};

}  // namespace

bool IsCutOffJSON(std::string_view s) {
  FaultFinder finder;
  nlohmann::json::sax_parse(s.begin(), s.end(), &finder);
  // The parser counts the end of the input as one character past the last.
  return finder.failed && finder.position > s.size();
}

}  // namespace vusk::sessionfile::detail
