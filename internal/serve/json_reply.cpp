/*
 * Turns JSON values into HTTP replies and request bodies into JSON values. Both writers serialize
 * before they touch the reply, so a value that cannot be encoded ends as a plain 500. VersionedTag
 * works in front of WriteJSONCached: a caller asks AnswerUnchanged, on false builds and writes the
 * reply, then passes request and reply to Keep. The body decoders share FirstValue, the typed
 * getters share Field, and bad input comes back as an error in the Result.
 */
#include "internal/serve/json_reply.h"

#include <httplib.h>

#include <sstream>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/serve/request_util.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::serve {
namespace {

// Reads one value from the front of `text`; `rest` gets what follows it.
Result<json::Value> FirstValue(std::string_view text, std::string* rest) {
  std::istringstream in{std::string(text)};
  json::Value value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (rest != nullptr) {
    std::ostringstream tail;
    // Reads the buffer from where the parser stopped. With nothing left, the insertion only sets a
    // fail bit on `tail`, and `rest` becomes empty.
    tail << in.rdbuf();
    *rest = tail.str();
  }
  return value;
}

}  // namespace

void WriteJSON(httplib::Response& res, const json::Value& value) {
  auto text = json::Write(value, {.trailing_newline = true});
  if (!text.ok()) {
    log::Warn("serve", "writeJSON encode failed", {{"err", text.error().Text()}});
    PlainError(res, 500, "internal error");
    return;
  }
  res.status = 200;
  res.set_content(*text, "application/json");
}

void WriteJSONCached(const httplib::Request& req, httplib::Response& res, const json::Value& value) {
  auto text = json::Write(value);
  if (!text.ok()) {
    log::Warn("serve", "writeJSONCached marshal failed", {{"err", text.error().Text()}});
    PlainError(res, 500, "internal error");
    return;
  }
  std::string tag = "\"" + sessionaudit::Sha256Hex(*text) + "\"";
  // The whole header text is compared, so a weak tag (W/ in front) or a list of tags gets the full
  // 200 reply.
  if (req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.set_header("ETag", tag);
  res.set_header("Cache-Control", "private, max-age=0, must-revalidate");
  res.status = 200;
  res.set_content(*text, "application/json");
}

bool VersionedTag::AnswerUnchanged(const httplib::Request& req, httplib::Response& res,
                                   const std::string& version) const {
  if (version.empty()) return false;
  std::lock_guard lock(mu_);
  if (version != version_ || tag_.empty() || req.get_header_value("If-None-Match") != tag_) {
    return false;
  }
  res.status = 304;
  return true;
}

void VersionedTag::Keep(const std::string& version, const httplib::Request& req,
                        const httplib::Response& res) {
  if (version.empty()) return;
  // A 200 carries its tag itself. A 304 from WriteJSONCached sets no ETag, but the request's tag
  // has just matched, so it is the same one. Another status gives no tag and leaves the earlier
  // pair in place.
  std::string tag;
  if (res.status == 200) tag = res.get_header_value("ETag");
  if (res.status == 304) tag = req.get_header_value("If-None-Match");
  if (tag.empty()) return;
  std::lock_guard lock(mu_);
  version_ = version;
  tag_ = std::move(tag);
}

Result<json::Value> DecodeBody(const httplib::Request& req) { return FirstValue(req.body, nullptr); }

Result<json::Value> DecodeBoundedJSON(const httplib::Request& req, std::initializer_list<std::string_view> known) {
  if (req.body.size() > kBoundedBodyBytes) return Error::New("http: request body too large");
  std::string rest;
  auto value = VUSK_TRY(FirstValue(req.body, &rest));
  VUSK_TRY(json::CheckKnownKeys(value, known, "body"));
  // White space may follow the value, but {"id":"a"}{"id":"b"} leaves the second object here and
  // fails.
  if (!TrimSpace(rest).empty()) return Error::New("trailing JSON data");
  return value;
}

// The pointer leads into `object`, so it must not outlive it.
const json::Value* Field(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact spelling wins: with both "ID" and "id" present, "id" finds its own member, not the
  // first in order.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  std::string want = ToLowerASCII(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ToLowerASCII(it.key()) == want) return &it.value();
  }
  return nullptr;
}

Result<json::Value> DecodeObjectBody(const httplib::Request& req) {
  json::Value value = VUSK_TRY(DecodeBody(req));
  if (value.is_null()) return json::Value::object();
  if (!value.is_object()) return Error::New("request body is not an object");
  return value;
}

Result<std::string> StringField(const json::Value& object, std::string_view key) {
  const json::Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Error::New(std::string(key) + ": not a string");
  return v->get<std::string>();
}

Result<bool> BoolField(const json::Value& object, std::string_view key) {
  const json::Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return Error::New(std::string(key) + ": not a boolean");
  return v->get<bool>();
}

Result<int64_t> IntField(const json::Value& object, std::string_view key) {
  const json::Value* v = Field(object, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  // Unsigned values are checked before the cast, which would otherwise turn 9223372036854775808
  // (INT64_MAX + 1) into a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Error::New(std::string(key) + ": out of range");
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (!v->is_number_integer()) return Error::New(std::string(key) + ": not an integer");
  return v->get<int64_t>();
}

}  // namespace vusk::serve
