/*
 * Stores the computer's list of cases as one JSON file and reads it back. Saving first normalises
 * the entries, then loads the present file and writes only if the two differ. Loading checks the
 * entire structure and gives either the complete list or an error; a missing file counts as an
 * empty list.
 */
#include "internal/caseregister/case_list.h"

#include <cerrno>
#include <mutex>

#include "internal/base/json.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::caseregister {
namespace {

// 8 << 20 is 8388608 bytes, the most that is read of the file.
constexpr size_t kMaxListBytes = 8 << 20;
// Counted in bytes, not characters, for a root and for a name alike.
constexpr size_t kMaxText = 4096;

Error Damaged() { return Error::New("本机案件列表已损坏"); }

// ListFromJSON refuses unknown keys and versions other than 1, so a change of this shape has to be
// made there too.
json::Value ListJSON(const std::vector<ListedCase>& cases) {
  json::Value list = json::Value::array();
  for (const ListedCase& c : cases) list.push_back({{"root", c.root}, {"name", c.name}});
  return {{"version", 1}, {"cases", std::move(list)}};
}

// One bad entry condemns the whole list; skipping it would silently hide a case from the reader.
Result<std::vector<ListedCase>> ListFromJSON(const json::Value& v) {
  if (!v.is_object() || !json::CheckKnownKeys(v, {"version", "cases"}, "case list").ok() ||
      v.value("version", json::Value()) != 1) {
    return Damaged();
  }
  // A missing key yields null, which fails the array test below.
  const json::Value cases = v.value("cases", json::Value());
  if (!cases.is_array() || cases.size() > kMaxListedCases) return Damaged();
  std::vector<ListedCase> out;
  for (const json::Value& c : cases) {
    if (!c.is_object() || !json::CheckKnownKeys(c, {"root", "name"}, "case").ok() || !c.value("root", json::Value()).is_string() ||
        !c.value("name", json::Value()).is_string()) {
      return Damaged();
    }
    // Indexing a const object needs the key to exist, which the string checks above have
    // established.
    ListedCase listed{c["root"].get<std::string>(), c["name"].get<std::string>()};
    // The test for empty precedes the look at the first character. An empty name is allowed.
    if (listed.root.empty() || listed.root[0] != '/' || listed.root.size() > kMaxText || listed.name.size() > kMaxText) {
      return Damaged();
    }
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace

std::string CaseListPath() {
  const std::string support = config::userSupportDir();
  return support.empty() ? std::string() : config::JoinPath({support, "case-folders.json"});
}

Status SaveCaseList(const std::vector<ListedCase>& cases) {
  static std::mutex mu;  // one writer of the process at a time; the file is replaced whole
  std::lock_guard lock(mu);
  const std::string path = CaseListPath();
  if (path.empty()) return Error::New("本机案件列表无处存放");
  std::vector<ListedCase> kept;
  for (const ListedCase& c : cases) {
    // Entries beyond the first 10000 usable ones are dropped, because the reader refuses a longer
    // list.
    if (!c.root.empty() && c.root[0] == '/' && kept.size() < kMaxListedCases) {
      kept.push_back({fileutil::CleanPath(c.root), c.name.substr(0, kMaxText)});
    }
  }
  // Compares with `kept`, the form that would be written. Order counts, so a reordered list is
  // written again. A file that fails to load does not stop the save but is replaced.
  if (auto now = LoadCaseList(); now.ok() && *now == kept) return Ok();
  const std::string text = VUSK_TRY(json::Write(ListJSON(kept)));
  return fileutil::AtomicWriteFile(path, text, 0600);
}

Result<std::vector<ListedCase>> LoadCaseList() {
  const std::string path = CaseListPath();
  // With no place for the file there is nothing to read, so this is an empty list, while saving in
  // the same situation is an error.
  if (path.empty()) return std::vector<ListedCase>();
  auto bytes = fileutil::ReadRegularFile(path, {.max_bytes = kMaxListBytes, .follow_links = false});
  if (!bytes.ok()) {
    if (fileutil::ErrnoOf(bytes.error()) == ENOENT) return std::vector<ListedCase>();
    // Her reason in her words: the system's text names the file's path in English.
    const int err = fileutil::ErrnoOf(bytes.error());
    return Error::New(err == EACCES || err == EPERM ? "无法读取本机案件列表（没有读取权限）"
                                                    : "无法读取本机案件列表（不是本程序写下的普通文件）");
  }
  auto parsed = json::Parse(*bytes);
  if (!parsed.ok()) return Damaged();
  return ListFromJSON(*parsed);
}

}  // namespace vusk::caseregister
