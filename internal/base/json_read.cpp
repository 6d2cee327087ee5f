// The reader: nlohmann's iterative SAX parser feeding a builder of our own, so that nesting is
// bounded, duplicate keys are found with a hash set (wide objects stay linear) and error texts
// carry a byte offset and the kind of fault but never the document's bytes.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte offset of the token behind SAX event number `event` (0-based) of a document whose
// text up to that token is valid: every event but the ends of containers is one token.
size_t OffsetOfEvent(std::string_view s, size_t event) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (IsSpace(c) || c == ':' || c == ',') {
      ++i;
      continue;
    }
    if (seen++ == event) return i;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else {
      while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ':' && s[i] != ']' &&
             s[i] != '}') {
        ++i;
      }
    }
  }
  return s.size();
}

// The part of a parser message that names the fault: what follows "syntax error ", without
// the parser's quote of the offending bytes ("; last read: '...'").
std::string FaultKind(const std::string& what) {
  std::string kind = what;
  if (auto at = kind.find("syntax error "); at != std::string::npos) {
    kind = kind.substr(at + 13);
  } else if (auto col = kind.find("column "); col != std::string::npos) {
    if (auto colon = kind.find(": ", col); colon != std::string::npos) kind = kind.substr(colon + 2);
  }
  if (auto at = kind.find("; last read:"); at != std::string::npos) kind.resize(at);
  return kind;
}

using Members = Value::object_t::Container;

class Builder : public nlohmann::json_sax<Value> {
 public:
  Builder(std::string_view text, bool allow_duplicates)
      : text_(text), allow_duplicates_(allow_duplicates) {}

  bool null() override { return Scalar(Value(nullptr)); }
  bool boolean(bool v) override { return Scalar(Value(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return Fail("json: number out of range", kSyntaxCode);
    return Scalar(Value(v));
  }
  bool string(string_t& v) override { return Scalar(Value(std::move(v))); }
  bool binary(binary_t&) override { return Fail("json: unexpected binary value", kSyntaxCode); }

  bool start_object(std::size_t) override { return Open(Value::object()); }
  bool key(string_t& k) override {
    ++event_;
    auto& index = keys_.back();
    auto& members = static_cast<Members&>(open_.back()->get_ref<Value::object_t&>());
    auto [it, fresh] = index.try_emplace(k, members.size());
    if (!fresh) {
      if (!allow_duplicates_) return Fail("json: duplicate key", kDuplicateKeyCode, event_ - 1);
      members[it->second].second = Value();  // the last one wins, in the first one's place
      slot_ = &members[it->second].second;
      return true;
    }
    members.emplace_back(std::move(k), Value());
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override { return Close(); }

  bool start_array(std::size_t) override { return Open(Value::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_) return false;
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
      return Fail("json: number out of range", kSyntaxCode, event_);  // its message quotes it
    }
    {
      const size_t offset = position == 0 ? 0 : std::min(position - 1, text_.size());
      error_ = Error::New("json: syntax error at byte offset " + std::to_string(offset) + ": " +
                              FaultKind(ex.what()),
                          std::string(kSyntaxCode));
    }
    return false;
  }

  Result<Value> Take() && {
    if (error_) return std::move(*error_);
    return std::move(root_);
  }

 private:
  // Puts `v` where the next value goes; returns the place it took.
  Value* Place(Value v) {
    ++event_;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Scalar(Value v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value container) {
    if (open_.size() >= kMaxDepth) {
      return Fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                  kTooDeepCode, event_);
    }
    const bool object = container.is_object();
    open_.push_back(Place(std::move(container)));
    if (object) keys_.emplace_back();
    return true;
  }

  bool Close() {
    if (open_.back()->is_object()) keys_.pop_back();
    open_.pop_back();
    return true;
  }

  bool Fail(const std::string& what, std::string_view code) { return Fail(what, code, event_ - 1); }
  bool Fail(const std::string& what, std::string_view code, size_t event) {
    error_ = Error::New(what + " at byte offset " + std::to_string(OffsetOfEvent(text_, event)),
                        std::string(code));
    return false;
  }

  std::string_view text_;
  const bool allow_duplicates_;
  Value root_;
  std::vector<Value*> open_;  // the containers not yet closed, innermost last
  std::vector<std::unordered_map<std::string, size_t>> keys_;  // member index of each open object
  Value* slot_ = nullptr;     // where the value of the last key goes
  size_t event_ = 0;          // SAX events so far, for error offsets
  std::optional<Error> error_;
};

}  // namespace

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Error::New("json: document of " + std::to_string(text.size()) +
                          " bytes exceeds the limit of " + std::to_string(options.max_bytes),
                      std::string(kTooLargeCode));
  }
  Builder builder(text, options.allow_duplicate_keys);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return Error::New("json: cannot read document", std::string(kSyntaxCode));
  }
  return std::move(builder).Take();
}

Result<Value> ParseStrict(std::string_view text, size_t max_bytes) {
  return Parse(text, ReadOptions{.max_bytes = max_bytes, .allow_duplicate_keys = false});
}

Status CheckKnownKeys(const Value& object, std::initializer_list<std::string_view> known,
                      std::string_view what) {
  if (!object.is_object()) {
    return Error::New(std::string(what) + ": expected a JSON object", std::string(kSyntaxCode));
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto k : known) {
      if (k == it.key()) {
        found = true;
        break;
      }
    }
    if (!found) {
      return Error::New(std::string(what) + ": unknown field " + Quote(it.key()),
                        std::string(kUnknownFieldCode));
    }
  }
  return Ok();
}

}  // namespace vusk::json
