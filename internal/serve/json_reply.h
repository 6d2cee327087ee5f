// The JSON replies and request bodies every route shares.
//
//   WriteJSON(res, value);                  // 200, one value and a line feed
//   WriteJSONCached(req, res, value);       // ETag of the bytes; 304 when the client has them
//   auto body = DecodeBody(req);            // first value, unknown and trailing input ignored
//   auto strict = DecodeBoundedJSON(req, {"id", "rating"});   // 16 KiB, known keys, one value
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vusk::serve {

inline constexpr size_t kBoundedBodyBytes = 16384;

void WriteJSON(httplib::Response& res, const json::Value& value);
void WriteJSONCached(const httplib::Request& req, httplib::Response& res, const json::Value& value);

// The ETag of a WriteJSONCached reply kept with the version of what it showed, so that an
// unchanged view is answered with a 304 without building it again. An empty version is never
// kept.
class VersionedTag {
 public:
  // Answers a 304 when `version` is the kept one and the client holds its tag.
  bool AnswerUnchanged(const httplib::Request& req, httplib::Response& res,
                       const std::string& version) const;
  // Keeps the tag of `res`, just written by WriteJSONCached for `req`, as that of `version`.
  void Keep(const std::string& version, const httplib::Request& req, const httplib::Response& res);

 private:
  mutable std::mutex mu_;  // guards what follows
  std::string version_;
  std::string tag_;
};

// The first JSON value of the body; whatever follows it is ignored.
Result<json::Value> DecodeBody(const httplib::Request& req);
// At most kBoundedBodyBytes, an object with only `known` keys, and nothing after it ("trailing
// JSON data").
Result<json::Value> DecodeBoundedJSON(const httplib::Request& req, std::initializer_list<std::string_view> known);

// The member of `object` whose key equals `key` without regard to letter case; null when none.
const json::Value* Field(const json::Value& object, std::string_view key);

// The first value of the body as a route's request record: an object, or null for one with
// every key absent. Anything else (a number, a list, text that is not JSON) is an error.
Result<json::Value> DecodeObjectBody(const httplib::Request& req);
// Members of such a record by key in any letter case. An absent or null member leaves the zero
// value; one of another JSON type fails, as a typed decoder would.
Result<std::string> StringField(const json::Value& object, std::string_view key);
Result<bool> BoolField(const json::Value& object, std::string_view key);
Result<int64_t> IntField(const json::Value& object, std::string_view key);

}  // namespace vusk::serve
