// Strict JSON decoding of the material files, and the removal of a transaction folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/materials/case_materials.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value in `text` from `pos` (a container or a scalar), by a scan that
// respects strings; npos when it never closes.
size_t EndOfValue(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  if (text[pos] != '{' && text[pos] != '[') {
    if (text[pos] == '"') {
      for (size_t i = pos + 1; i < text.size(); ++i) {
        // The character after a backslash is skipped, so the scan of "a\"b" ends at the last quote
        // and not at the escaped one.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
      }
      return std::string_view::npos;
    }
    size_t i = pos;
    while (i < text.size() && !Blank(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
    return i;
  }
  // Braces and brackets share one counter, so `{]` counts as closed here; the mismatch is left for
  // json::Parse to refuse.
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Decodes the whole text, but answers `trailing_message` when a complete value is followed by more
// than blanks. With `{} x` the scan ends at 2, the x at 3 is not blank and `{}` parses alone, so
// the caller's message comes back. With `{a} x` the first part does not parse, and the error is
// the one json::Parse gives for the full text.
Result<json::Value> decodeCaseMaterialJSON(std::string_view text, std::string_view trailing_message) {
  size_t start = 0;
  while (start < text.size() && Blank(text[start])) ++start;
  const size_t end = EndOfValue(text, start);
  if (end != std::string_view::npos) {
    for (size_t i = end; i < text.size(); ++i) {
      if (!Blank(text[i])) {
        if (json::Parse(text.substr(0, end)).ok()) return Error::New(std::string(trailing_message));
        break;
      }
    }
  }
  return json::Parse(text);
}

// The four take functions share one contract: an absent key succeeds and leaves `out` as the
// caller set it, so defaults survive, while a value of another type, null included, is an error
// and also leaves `out` alone.
Status caseMaterialTakeString(const json::Value& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return Ok();
  if (!it->is_string()) return Error::New(std::string("json: ") + key + " must be a string");
  out = it->get<std::string>();
  return Ok();
}

Status caseMaterialTakeBool(const json::Value& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return Ok();
  if (!it->is_boolean()) return Error::New(std::string("json: ") + key + " must be a boolean");
  out = it->get<bool>();
  return Ok();
}

Status caseMaterialTakeInt(const json::Value& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return Ok();
  if (!it->is_number_integer()) return Error::New(std::string("json: ") + key + " must be an integer");
  out = it->get<int64_t>();
  return Ok();
}

Status caseMaterialTakeNumber(const json::Value& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end()) return Ok();
  if (!it->is_number()) return Error::New(std::string("json: ") + key + " must be a number");
  out = it->get<double>();
  return Ok();
}

// Removes `name` under the open directory `dir`, children first, since AT_REMOVEDIR takes only an
// empty directory. A name already gone counts as success, so a removal that stopped halfway can be
// run again.
Status removeCaseMaterialTreeAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return fileutil::OsError("stat", name, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // Neither the stat nor the open follows a link: a symlink fails S_ISDIR and is itself unlinked
    // below, and one swapped in for the directory after the stat makes openat fail.
    fileutil::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return fileutil::OsError("open", name, errno);
    const std::vector<std::string> entries = VUSK_TRY(readCaseMaterialRootDirectory(sub.get()));
    for (const std::string& e : entries) VUSK_TRY(removeCaseMaterialTreeAt(sub.get(), e));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fileutil::OsError("remove", name, errno);
    }
    return Ok();
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fileutil::OsError("remove", name, errno);
  return Ok();
}

}  // namespace vusk::desktop
