// Decoding request parameters: the params object, its string members, the prompt blocks, the
// editor's tool servers and the session's working directory.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/acp/prompt.h"
#include "internal/acp/service_internal.h"
#include "internal/acp/wire.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::acp::detail {
namespace {

// Puts the method in front of the text, as in "session/new: missing params", and attaches code
// -32602 for the reply.
Error InvalidParams(std::string_view method, std::string_view text) {
  return NewRPCError(kErrInvalidParams, std::string(method) + ": " + std::string(text));
}

// The strings of a JSON array; null gives none.
Result<std::vector<std::string>> StringList(const json::Value& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Error::New(std::string(what) + " must be an array of strings");
  for (const json::Value& e : v) {
    // One element of another type fails the whole list; the strings before it are not returned.
    if (!e.is_string()) return Error::New(std::string(what) + " must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An absent member gives an empty map. A present one is written back to JSON text first, because
// DecodeMCPEnv works on text.
Result<std::map<std::string, std::string>> NameValues(const json::Value* v, std::string_view what) {
  if (!v) return std::map<std::string, std::string>{};
  auto text = json::Write(*v);
  if (!text.ok()) return text.error();
  auto decoded = DecodeMCPEnv(*text);
  if (!decoded.ok()) {
    // For "env" the decoder's own error goes out; for another field it is replaced by one that
    // names that field.
    if (what == "env") return decoded.error();
    return Error::New(std::string(what) + " must be an array of {name,value} objects");
  }
  return decoded->value_or(std::map<std::string, std::string>{});
}

// The result points into `obj`, so it is good only while `obj` lives unchanged. nullptr means the
// key is absent; a member holding null is still returned, and callers test for that separately.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> MemberString(const json::Value& obj, std::string_view key) {
  std::string out;
  VUSK_TRY(ReadStringMember(obj, key, out));
  return out;
}

}  // namespace

// Blank text gives an empty object only when `optional` is set and is otherwise an error. A
// literal null gives an empty object in both cases. On success the result is thus an object, and
// callers can look up members without checking again.
Result<json::Value> DecodeParams(std::string_view method, std::string_view params, bool optional) {
  if (TrimSpace(params).empty()) {
    if (optional) return json::Value::object();
    return InvalidParams(method, "missing params");
  }
  auto v = json::Parse(params, {.allow_duplicate_keys = true});
  if (!v.ok()) return InvalidParams(method, v.error().Text());
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) return InvalidParams(method, "params must be an object");
  return std::move(*v);
}

// Unlike MemberString, this turns a failure into an invalid-params error naming the method, ready
// to be sent as the reply.
Result<std::string> StringParam(std::string_view method, const json::Value& params, std::string_view key) {
  std::string out;
  if (Status st = ReadStringMember(params, key, out); !st.ok()) return InvalidParams(method, st.error().Text());
  return out;
}

// The first bad entry fails the whole call, so a caller gets either every server, in the order
// sent, or none. An absent or null list gives an empty result.
Result<std::vector<plugin::Spec>> DecodeMCPServers(const json::Value& params, const std::string& cwd) {
  std::vector<plugin::Spec> specs;
  const json::Value* list = Member(params, "mcpServers");
  if (!list || list->is_null()) return specs;
  if (!list->is_array()) return Error::New("mcpServers must be an array");
  for (const json::Value& s : *list) {
    if (!s.is_object()) return Error::New("mcpServers must hold objects");
    const std::string name = VUSK_TRY(MemberString(s, "name"));
    const std::string type = VUSK_TRY(MemberString(s, "type"));
    const std::string command = VUSK_TRY(MemberString(s, "command"));
    const std::string url = VUSK_TRY(MemberString(s, "url"));
    // The type is compared trimmed and in lower case, so " HTTP " counts as "http", and a missing
    // or blank type means "stdio".
    std::string transport = ToLowerASCII(TrimSpace(type));
    if (transport.empty()) transport = "stdio";
    if (TrimSpace(name).empty()) return Error::New("MCP server name is required");
    plugin::Spec spec;
    if (transport == "stdio") {
      if (TrimSpace(command).empty()) return Error::New("MCP server " + Quote(name) + " command is required");
      spec.Type = "stdio";
    } else if (transport == "http" || transport == "streamable-http" || transport == "streamable_http") {
      if (TrimSpace(url).empty()) return Error::New("MCP server " + Quote(name) + " url is required");
      // All three accepted spellings are stored as "http", so later code has one name to compare.
      spec.Type = "http";
    } else {
      return Error::New("MCP server " + Quote(name) + " uses unsupported transport " + Quote(type));
    }
    // The command and the URL are both copied whatever the transport is; only the one the
    // transport needs was required above, and the other may be empty.
    spec.Name = std::string(TrimSpace(name));
    spec.Command = std::string(TrimSpace(command));
    if (const json::Value* a = Member(s, "args")) spec.Args = VUSK_TRY(StringList(*a, "args"));
    spec.Env = VUSK_TRY(NameValues(Member(s, "env"), "env"));
    spec.URL = std::string(TrimSpace(url));
    spec.Headers = VUSK_TRY(NameValues(Member(s, "headers"), "headers"));
    spec.Dir = cwd;
    specs.push_back(std::move(spec));
  }
  return specs;
}

// The directory comes from the first source that has one: the request, then the session's stored
// metadata, then the process itself. A relative path from either of the first two is an error and
// does not fall through to the next.
Result<std::string> ResolveSessionCwd(std::string_view cwd, const std::string& stored_dir, const std::string& id) {
  std::string_view trimmed = TrimSpace(cwd);
  if (!trimmed.empty()) {
    if (trimmed.front() != '/') return Error::New("cwd must be an absolute path");
    return fileutil::CleanPath(trimmed);
  }
  if (!id.empty() && !stored_dir.empty()) {
    auto meta = LoadMeta(TranscriptPath(stored_dir, id));
    // Metadata that cannot be loaded, is absent or has an empty Cwd is not an error here; the
    // process directory is used instead.
    if (meta.ok() && *meta && !(*meta)->Cwd.empty()) {
      if ((*meta)->Cwd.front() != '/') return Error::New("stored cwd must be an absolute path");
      return fileutil::CleanPath((*meta)->Cwd);
    }
  }
  // A path that does not fit in 4096 bytes with its terminator makes getcwd fail, and that is
  // reported as an error.
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return Error::New(std::string("resolve cwd: ") + std::strerror(errno));
  // Going through c_str() cuts the string at the terminator; returning `buf` itself would keep all
  // 4096 bytes.
  return std::string(buf.c_str());
}

// A slash is added only where one is needed: "/s" and "a" give "/s/a.jsonl", as does "/s/". An
// empty `dir` gives the bare "a.jsonl", which is relative to the process directory.
std::string TranscriptPath(const std::string& dir, const std::string& id) {
  return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + id + ".jsonl";
}

// An absent or null prompt gives no blocks and no error. The first block that fails to decode ends
// the call with its error, and the blocks before it are dropped.
Result<std::vector<ContentBlock>> DecodePromptBlocks(const json::Value& params) {
  std::vector<ContentBlock> blocks;
  const json::Value* list = Member(params, "prompt");
  if (!list || list->is_null()) return blocks;
  if (!list->is_array()) return Error::New("prompt must be an array");
  for (const json::Value& b : *list) blocks.push_back(VUSK_TRY(DecodeContentBlock(b)));
  return blocks;
}

}  // namespace vusk::acp::detail
