/*
 * Loads, checks and replaces the JSON file that ties an account's remote cases to local case
 * folders, and answers questions about those bindings. A read takes the bytes without following a
 * link, refuses repeated or unknown keys, moves version 1 entries aside, checks each entry against
 * the case registry and keeps a hash of the bytes. A write checks again, takes a lock file,
 * compares that hash with the disk and swaps in a new file by rename. Changes should therefore
 * start from a value the read returned, with collaborationStateMu held from read to write.
 */
#include "desktop/collaboration/collaboration_bindings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/core/state_file_lock.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kTooLarge = "协作案件本机绑定文件大小超过安全限制；已停止同步";
constexpr std::string_view kBadJSON = "协作案件本机绑定 JSON 损坏或包含未允许字段；为避免关联错误案卷，已停止同步";

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing file and an empty one are different: the first means no bindings yet, the second goes
// on to the parser and is refused. Rolling back a failed write also depends on the difference.
struct bindingsBytes {
  bool exists = false;
  std::string bytes;
};

// The file's bytes, never through a link, and the same file from the first look to the last.
Result<bindingsBytes> ReadCollaborationBindingsBytes(const std::string& path) {
  struct stat before {};
  // lstat looks at the entry itself, so a link is seen as a link and not as its target.
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return bindingsBytes{};
    return Err("协作案件本机绑定元数据不可读；已停止同步");
  }
  if (S_ISLNK(before.st_mode)) return Err("协作案件本机绑定不能是符号链接；已停止同步");
  if (!S_ISREG(before.st_mode)) return Err("协作案件本机绑定必须是普通文件；已停止同步");
  if (static_cast<uint64_t>(before.st_size) > kMaxCollaborationBindingsBytes) return Err(kTooLarge);
  // The entry can be exchanged after the look above. O_NOFOLLOW then refuses a link, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Err("协作案件本机绑定文件无读取权限；已停止同步");
  struct stat opened {};
  // Device and inode together identify the file; a mismatch means the path now leads to another
  // one than was checked.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return Err("协作案件本机绑定文件在打开时发生变化；已停止同步");
  }
  if (static_cast<uint64_t>(opened.st_size) > kMaxCollaborationBindingsBytes) return Err(kTooLarge);
  std::string out;
  // One byte more than allowed, so that a file which grew after the size check is noticed instead
  // of being cut at the limit.
  out.resize(kMaxCollaborationBindingsBytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("协作案件本机绑定内容不可读；已停止同步");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxCollaborationBindingsBytes) return Err(kTooLarge);
  out.resize(got);
  struct stat after {};
  // A size other than the number of bytes read means the file was extended or shortened meanwhile,
  // and the bytes may be a mixture.
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || static_cast<uint64_t>(after.st_size) != got) {
    return Err("协作案件本机绑定文件在读取时发生变化；已停止同步");
  }
  return bindingsBytes{.exists = true, .bytes = std::move(out)};
}

// Walks the text token by token and stops at the first key repeated within one object (keys
// compared unescaped). Other faults are left to the strict decoding.
struct DuplicateKeyWalk : nlohmann::json_sax<nlohmann::json> {
  // A stack with one set of keys per open object, the innermost last. The same key may thus appear
  // in a parent and its child, or in two entries of a list.
  std::vector<std::set<std::string>> objects;
  bool duplicate = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (objects.empty()) return true;
    // For {"a":1,"a":2} the second insert fails and returning false ends the parse; {"a":{"a":1}}
    // passes, because the inner key goes into its own set.
    if (!objects.back().insert(k).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    if (!objects.empty()) objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Stops on malformed text without setting the flag, so the caller goes on to the decoder and
  // reports the syntax fault.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Has to look at the text itself: a parsed object holds one value per key, so a repeat could no
// longer be seen there.
bool HasDuplicateKeys(std::string_view text) {
  DuplicateKeyWalk walk;
  try {
    // The final false turns off the check for trailing text, which gets its own message later.
    nlohmann::json::sax_parse(text.begin(), text.end(), &walk, nlohmann::json::input_format_t::json, false);
  } catch (...) {
  }
  return walk.duplicate;
}

// Whether a first JSON value parses (whatever follows it).
bool FirstValueParses(std::string_view text) {
  // Helps choose an error message, nothing more. For {} followed by x the object parses and the
  // fault is trailing data; for a lone { it does not, and the fault is damaged JSON.
  nlohmann::json scratch;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(scratch, false);
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json, false);
  } catch (...) {
    return false;
  }
}

// A new field has to be added here, in DecodeBinding and in collaborationBindingToJSON. Written
// but not listed here, it would make the next read refuse the whole file.
const std::vector<std::string_view> kBindingKeys = {
    "accountScope", "remoteCaseId", "remoteAlias",      "workspaceRoot", "localCaseId",  "projectLabel",
    "boundAt",      "updatedAt",    "paused",           "protocolVersion", "caseRevision", "accessRevision",
    "role",         "membershipStatus", "pauseReason",  "accessEndedAt"};
// One of these keys in an entry shows that it was saved with access state;
// readCollaborationBindings fills in a pause reason where all are absent. paused and
// protocolVersion are left out, as they do not settle the reason.
const std::vector<std::string_view> kAccessKeys = {"caseRevision",     "accessRevision", "role",
                                                   "membershipStatus", "pauseReason",    "accessEndedAt"};

// Decodes like a strict decoder of the record: undeclared members and wrong types refused,
// null taken as the zero value.
Result<CollaborationCaseBinding> DecodeBinding(const json::Value& v) {
  // The empty record does not get through: validation refuses its empty identifiers later and can
  // then name the entry's position.
  if (v.is_null()) return CollaborationCaseBinding{};
  if (!v.is_object()) return Err(kBadJSON);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::find(kBindingKeys.begin(), kBindingKeys.end(), it.key()) == kBindingKeys.end()) return Err(kBadJSON);
  }
  CollaborationCaseBinding b;
  // Type faults are collected and reported once at the end, as they all share one message.
  bool ok = true;
  const auto str = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) ok = false;
    else out = it->get<std::string>();
  };
  str("accountScope", b.accountScope);
  str("remoteCaseId", b.remoteCaseId);
  str("remoteAlias", b.remoteAlias);
  str("workspaceRoot", b.workspaceRoot);
  str("localCaseId", b.localCaseId);
  str("projectLabel", b.projectLabel);
  str("boundAt", b.boundAt);
  str("updatedAt", b.updatedAt);
  str("role", b.role);
  str("membershipStatus", b.membershipStatus);
  str("pauseReason", b.pauseReason);
  str("accessEndedAt", b.accessEndedAt);
  if (auto it = v.find("paused"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) ok = false;
    else b.paused = it->get<bool>();
  }
  if (auto it = v.find("protocolVersion"); it != v.end() && !it->is_null()) {
    // Non-negative numbers are parsed as unsigned and also count as integers, so
    // 9223372036854775808 would pass the next test and turn negative on conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ok = false;
    else if (!it->is_number_integer()) ok = false;
    else b.protocolVersion = it->get<int64_t>();
  }
  for (auto [key, out] : {std::pair{"caseRevision", &b.caseRevision}, std::pair{"accessRevision", &b.accessRevision}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    // Refuses negative numbers and fractions: -1 is parsed as signed and 1.0 as floating point.
    if (!it->is_number_unsigned()) ok = false;
    else *out = it->get<uint64_t>();
  }
  if (!ok) return Err(kBadJSON);
  return b;
}

// An absent or null list is empty. One bad entry fails the whole list, so bindings are not
// silently dropped and then lost at the next write.
Result<std::vector<CollaborationCaseBinding>> DecodeBindingList(const json::Value& root, const char* key) {
  std::vector<CollaborationCaseBinding> out;
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) return Err(kBadJSON);
  out.reserve(it->size());
  for (const json::Value& b : *it) out.push_back(VUSK_TRY(DecodeBinding(b)));
  return out;
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    // Covers the C0 range, DEL and the C1 range, the last of which takes two bytes in UTF-8 and
    // would be missed by a test on single bytes.
    if ((r >= 0 && r <= 0x1f) || (r >= 0x7f && r <= 0x9f)) return true;
    // Moves on by at least one byte, so the loop ends even if decoding reports no length.
    i += n > 0 ? n : 1;
  }
  return false;
}

// Accepts one spelling per number: digits without a leading zero, which also rules out 0 itself.
bool ValidUserID(std::string_view s) {
  if (s.empty() || s.size() > 19 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // With 19 digits on both sides, text order equals numeric order, so the int64 maximum can be
  // checked without converting. 9223372036854775807 passes, and the next number does not.
  return s.size() < 19 || s <= "9223372036854775807";
}

// Accepts just the normalised spelling of an origin. Scopes are compared and hashed as text, so
// two spellings of one server would otherwise count as two accounts.
bool ValidOrigin(std::string_view origin) {
  std::string_view rest;
  uint32_t default_port = 0;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
    default_port = 443;
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
    default_port = 80;
  } else {
    return false;
  }
  if (rest.empty()) return false;
  std::string_view host = rest, port;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    // A closing bracket at index 1 means empty brackets.
    if (close == std::string_view::npos || close < 2) return false;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.') || std::isupper(static_cast<unsigned char>(c))) return false;
    }
  } else {
    // Splits at the first colon; a second one ends up in the port and fails the digit test there.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    // The allowed set leaves out slash and at sign, so a path or user information is refused here,
    // as are upper-case letters.
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
  }
  if (!port.empty()) {
    // Five digits at most also keep the sum below far from overflowing.
    if (port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // A port that merely repeats the scheme's default is refused, since leaving it out is the
    // normalised form.
    if (value == 0 || value > 65535 || value == default_port || port[0] == '0') return false;
  }
  return true;
}

// The position counts from 1, as a person would count the entries in the file.
Error EntryError(size_t n, std::string_view cause, bool legacy) {
  return Error::New(std::string(legacy ? "未认领旧版协作绑定第 " : "协作案件本机绑定第 ") + std::to_string(n) +
                    " 项无效：" + std::string(cause));
}

// Algorithm of the access state; empty when it passes.
std::string_view AccessFault(const CollaborationCaseBinding& b) {
  const std::string& r = b.pauseReason;
  if (r != "none" && r != "user_paused" && r != "access_ended" && r != "revalidation_required") return "本机协作暂停原因无效";
  // Both fields state whether the binding is paused and have to agree: paused exactly when the
  // reason is not none.
  if (b.paused != (r != "none")) return "本机协作暂停状态与原因不一致";
  // An absent version decodes to 0 and is treated as version 1.
  if (b.protocolVersion == 0 || b.protocolVersion == 1) {
    if (b.caseRevision != 0 || b.accessRevision != 0 || !b.role.empty() || !b.membershipStatus.empty() ||
        !b.accessEndedAt.empty()) {
      return "协作 v1 绑定不能声明 v2 访问元数据";
    }
    if (r == "access_ended" || r == "revalidation_required") return "协作 v1 绑定不能声明 v2 访问冻结";
    return {};
  }
  if (b.protocolVersion != 2) return "协作访问协议版本无效";
  // A missing revision is accepted where the state explains it. The case revision may be 0 while
  // revalidation is due or access has ended, the access revision just while revalidation is due.
  if (b.caseRevision == 0 && r != "revalidation_required" && r != "access_ended") return "协作 v2 案件版本缺失";
  if (b.accessRevision == 0 && r != "revalidation_required") return "协作 v2 访问版本缺失";
  if (!b.role.empty() && b.role != "owner" && b.role != "member" && b.role != "reviewer") return "协作成员角色无效";
  if (!b.membershipStatus.empty() && b.membershipStatus != "active" && b.membershipStatus != "removed" &&
      b.membershipStatus != "left") {
    return "协作成员状态无效";
  }
  // An end time and the reason access_ended go together: the reason needs a valid time and the
  // status removed or left, and any other reason must have no time.
  if (r == "access_ended") {
    if ((b.membershipStatus != "removed" && b.membershipStatus != "left") || !validCollaborationBindingTime(b.accessEndedAt)) {
      return "访问结束绑定缺少有效状态或时间";
    }
  } else if (!b.accessEndedAt.empty()) {
    return "未结束访问的绑定不能声明结束时间";
  }
  // With reason user_paused, revisions 5 and 3, role member and status active, an entry passes;
  // without the role it fails here. With revalidation_required both fields may be empty.
  if ((r == "none" || r == "user_paused") && (b.role.empty() || b.membershipStatus != "active")) {
    return "已校验的协作 v2 绑定缺少有效角色或成员状态";
  }
  return {};
}

enum class folderCheck { ok, invalid, unavailable };

// The folder rule: an absolute clean path; registered with the same case identifier, or, when
// not registered, holding a case identity that names it. A folder that fails the second half is
// unavailable rather than invalid, so one case leaving the registry stops only itself.
// The registry's case identifiers by resolved folder, built once per validation.
using registryFolders = std::unordered_map<std::string, std::vector<std::string>>;

folderCheck CheckFolder(const CollaborationCaseBinding& b, bool current, const registryFolders& registry,
                        CaseRootResolver& resolver) {
  const std::string& root = b.workspaceRoot;
  // Requires the path to be its own cleaned form, so a trailing slash or a dot segment is refused,
  // not corrected.
  if (root.empty() || TrimSpace(root) != root || !IsValidUtf8(root) || HasControl(root) || root[0] != '/' ||
      fileutil::CleanPath(root) != root) {
    return folderCheck::invalid;
  }
  // Links are resolved before the look-up, so a folder registered under another spelling is still
  // found. An empty result means it could not be resolved and leads to the profile check.
  const std::string& resolved = resolver.Resolve(root);
  if (auto it = registry.find(resolved); !resolved.empty() && it != registry.end()) {
    for (const std::string& id : it->second) {
      // One differing identifier among those registered for the folder is enough. An empty
      // identifier is no contradiction, and legacy entries are not compared.
      if (current && !id.empty() && id != b.localCaseId) return folderCheck::unavailable;
    }
    return folderCheck::ok;
  }
  // An unregistered folder must vouch for itself: the case profile inside it has to carry the
  // entry's local case identifier.
  auto profile = readExistingCaseProfileNoWritePinned(root, nullptr);
  if (!profile.ok() || !profile->has_value() || (*profile)->caseId != b.localCaseId) return folderCheck::unavailable;
  return folderCheck::ok;
}

// Also sets the entry's unavailable mark, which is why the entry is not const. Current entries
// must be complete; legacy ones may lack labels and times and must not name an account, as nobody
// has claimed them yet.
Status ValidateEntry(CollaborationCaseBinding& b, bool current, const registryFolders& registry,
                     CaseRootResolver& resolver) {
  if (current ? !validCollaborationBindingAccountScope(b.accountScope) : !b.accountScope.empty()) {
    return Err(current ? "账号归属格式无效" : "旧版隔离记录不能声明账号归属");
  }
  if (!validCollaborationCaseID(b.remoteCaseId)) return Err("远程案件标识无效");
  if (!validCollaborationCaseID(b.localCaseId)) return Err("本机案件标识无效");
  if (current ? !validCollaborationBindingText(b.remoteAlias, 80)
              : !(b.remoteAlias.empty() || validCollaborationBindingText(b.remoteAlias, 80))) {
    return Err(current ? "远程案件别名无效" : "旧版远程别名无效");
  }
  if (current ? !validCollaborationBindingText(b.projectLabel, 160)
              : !(b.projectLabel.empty() || validCollaborationBindingText(b.projectLabel, 160))) {
    return Err(current ? "本机案件标签无效" : "旧版本机案件标签无效");
  }
  switch (CheckFolder(b, current, registry, resolver)) {
    case folderCheck::invalid:
      return Err("案件目录必须是已登记的绝对清洁路径");
    case folderCheck::unavailable:
      // A mark, not an error: the file stays usable for the other bindings, and look-ups by
      // identity or folder refuse or skip this one.
      b.unavailable = true;
      break;
    case folderCheck::ok:
      b.unavailable = false;
      break;
  }
  if (current) {
    if (!validCollaborationBindingTime(b.boundAt) || !validCollaborationBindingTime(b.updatedAt)) {
      return Err("绑定时间格式无效");
    }
    // Legacy entries skip the access rules; their pause reason may still be empty.
    if (auto fault = AccessFault(b); !fault.empty()) return Err(fault);
  } else {
    if (!b.boundAt.empty() && !validCollaborationBindingTime(b.boundAt)) return Err("旧版绑定时间无效");
    if (!b.updatedAt.empty() && !validCollaborationBindingTime(b.updatedAt)) return Err("旧版更新时间无效");
  }
  return Ok();
}

// Runs on every read and before every write, so a bad state neither enters the program nor reaches
// the disk.
Status ValidateCollaborationBindingsFile(collaborationBindingsFile& file) {
  if (file.bindings.size() > kMaxCollaborationBindings || file.legacyBindings.size() > kMaxCollaborationBindings) {
    return Err("协作案件本机绑定条目超过安全上限；已停止同步");
  }
  auto registry = loadCaseIdentityProjectsFile();
  if (!registry.ok()) return Err("本机案件登记不可安全读取；已停止协作同步");
  // One resolver serves the registry and the bindings, so both sides of the folder comparison are
  // resolved in the same way.
  CaseRootResolver resolver;
  registryFolders folders;
  for (const desktopProject& p : registry->projects) {
    // A registered folder that cannot be resolved is left out; a binding to it then has to pass by
    // its profile.
    const std::string& resolved = resolver.Resolve(p.root);
    if (!resolved.empty()) folders[resolved].push_back(p.caseId);
  }
  // Each map leads from a key to the position where it was first seen, so a clash can name both
  // entries.
  std::unordered_map<std::string, size_t> remote, local, folder;
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    CollaborationCaseBinding& b = file.bindings[i];
    if (auto st = ValidateEntry(b, true, folders, resolver); !st.ok()) return EntryError(i + 1, st.error().Text(), false);
    // The zero byte separates scope and identifier. Scopes cannot contain it, as control
    // characters are refused, so two different pairs cannot form the same key. It is built by
    // count because an ordinary literal would end at the zero.
    const std::string base = b.accountScope + std::string(1, '\0');
    const auto clash = [&](std::unordered_map<std::string, size_t>& seen, std::string key, const char* head) -> Status {
      auto [it, fresh] = seen.emplace(std::move(key), i + 1);
      if (fresh) return Ok();
      return Error::New(std::string(head) + std::to_string(it->second) + "、" + std::to_string(i + 1) + " 项）；已停止同步");
    };
    // The scope is part of the key: two accounts may be bound to the same remote case, one account
    // not twice.
    VUSK_TRY(clash(remote, base + b.remoteCaseId, "同一账号的远程案件存在重复绑定（第 "));
    VUSK_TRY(clash(local, base + b.localCaseId, "同一账号的本机案件标识存在重复或交叉绑定（第 "));
    VUSK_TRY(clash(folder, base + std::string(resolver.Resolve(b.workspaceRoot)), "同一账号的案件目录存在重复或交叉绑定（第 "));
  }
  // Legacy entries are checked one by one and may repeat each other.
  for (size_t i = 0; i < file.legacyBindings.size(); ++i) {
    if (auto st = ValidateEntry(file.legacyBindings[i], false, folders, resolver); !st.ok()) {
      return EntryError(i + 1, st.error().Text(), true);
    }
  }
  return Ok();
}

// Syncing the directory makes a rename or removal in it last through a power loss; syncing the
// file covers its contents but not its name.
Status SyncDirectory(const std::string& dir) {
  fileutil::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err("同步协作案件本机绑定父目录失败");
  const int rc = ::fsync(fd.get());
  if (rc != 0) return Err("同步协作案件本机绑定父目录失败");
  // Released first, so the result of the close is seen and the descriptor is not closed a second
  // time by its owner.
  if (::close(fd.release()) != 0) return Err("同步协作案件本机绑定父目录失败");
  return Ok();
}

std::string DirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Readers find either the old file or the new one whole, as the contents are finished under
// another name before the rename. The temporary file lies in the same directory because a rename
// cannot cross file systems.
Status ReplaceBindingsBytes(const std::string& path, std::string_view bytes) {
  std::string tmp = DirOf(path) + "/.collaboration-bindings-XXXXXX.tmp";
  // The 4 is the length of the suffix .tmp behind the six placeholder letters.
  fileutil::UniqueFd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (!fd.valid()) return Err("创建协作案件本机绑定临时文件失败");
  bool renamed = false;
  // Removes the temporary file on every failure before the rename; afterwards that name no longer
  // exists.
  struct cleanup {
    const std::string& tmp;
    bool& renamed;
    ~cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } remove_tmp{tmp, renamed};
  // Set before the first byte is written, so the contents are at no time readable by others.
  if (::fchmod(fd.get(), 0600) != 0) return Err("限制协作案件本机绑定临时文件权限失败");
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err("写入协作案件本机绑定临时文件失败");
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on a file whose contents
  // were not yet stored.
  if (::fsync(fd.get()) != 0) return Err("同步协作案件本机绑定临时文件失败");
  if (::close(fd.release()) != 0) return Err("关闭协作案件本机绑定临时文件失败");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err("原子替换协作案件本机绑定失败");
  renamed = true;
  // From here on a failure is reported although the new file is already in place. The caller
  // therefore compares the disk with the old bytes and rolls back where they differ.
  if (::chmod(path.c_str(), 0600) != 0) return Err("限制协作案件本机绑定最终文件权限失败");
  return SyncDirectory(DirOf(path));
}

Status RestoreBindingsAfterFailure(const std::string& path, const bindingsBytes& before) {
  auto now = ReadCollaborationBindingsBytes(path);
  // Nothing to undo if the write failed before the rename. Otherwise the old bytes are written
  // back, or, if there was no file before, the new one is removed.
  if (now.ok() && now->exists == before.exists && (!before.exists || now->bytes == before.bytes)) return Ok();
  if (before.exists) return ReplaceBindingsBytes(path, before.bytes);
  struct stat st {};
  // Removes a regular file and nothing else; whatever else has appeared at the path was not put
  // there by this write.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    return Err("失败写入后的绑定文件无法安全回退");
  }
  if (::unlink(path.c_str()) != 0) return Err("移除本次失败创建的绑定文件失败");
  if (auto s = SyncDirectory(DirOf(path)); !s.ok()) return Err("同步失败写入回退后的父目录失败");
  return Ok();
}

// The cross-process lock of the writers; closed on every failure.
Result<fileutil::UniqueFd> AcquireBindingsFileLock(const std::string& path) {
  // A file of its own, because the rename replaces the bindings file and a lock held on the old
  // one would not stop a writer that opens the new one.
  const std::string lock_path = path + ".lock";
  // O_EXCL tells a lock file created here from one already present. The second kind could have
  // been prepared as a link or FIFO, so it goes through the same checks as the bindings file.
  fileutil::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno != EEXIST) return Err("打开协作案件本机绑定跨进程锁失败");
    struct stat before {};
    if (::lstat(lock_path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
      return Err("协作案件本机绑定锁文件不安全");
    }
    fd = fileutil::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Err("打开协作案件本机绑定跨进程锁失败");
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
      return Err("协作案件本机绑定锁文件在打开时发生变化");
    }
  }
  if (::fchmod(fd.get(), 0600) != 0) return Err("限制协作案件本机绑定锁权限失败");
  if (!lockPkulawStateFile(fd.get()).ok()) return Err("获取协作案件本机绑定跨进程锁失败；请稍后重试");
  return fd;
}

Status MakeConfigDir(const std::string& dir) {
  std::string partial;
  // For /a/b the steps make /a and then /a/b; starting at 1 skips the leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err("创建协作案件本机绑定目录失败");
    }
  }
  struct stat st {};
  // mkdir reports EEXIST for a plain file too, so the result is checked to be a directory. A link
  // to one is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err("创建协作案件本机绑定目录失败");
  return Ok();
}

std::mutex after_read_hook_mu;
std::function<void()> after_read_hook;

}  // namespace

// The hook runs once, at the end of the next successful read of an existing file, so a test can
// change the file between a read and the write that follows.
void setCollaborationBindingsAfterReadHookForTest(std::function<void()> hook) {
  std::lock_guard lock(after_read_hook_mu);
  after_read_hook = std::move(hook);
}

// Held by callers across a read and the write based on it. It is not recursive, so
// collaborationCaseBindingMatchesRoot, which takes it itself, must not be called with it held.
std::mutex& collaborationStateMu() {
  static std::mutex mu;
  return mu;
}

std::string collaborationBindingsPath() { return desktopConfigDir() + "/" + std::string(kCollaborationBindingsFileName); }

namespace {
std::function<SystemTime()>& CollaborationClock() {
  static std::function<SystemTime()> clock;
  return clock;
}
}  // namespace

SystemTime collaborationTime() {
  const auto& clock = CollaborationClock();
  // Falls back to the system clock while no test clock is set.
  return clock ? clock() : std::chrono::system_clock::now();
}
void setCollaborationClockForTests(std::function<SystemTime()> clock) { CollaborationClock() = std::move(clock); }
std::string collaborationNow() { return FormatRFC3339Nano(collaborationTime()); }

bool validCollaborationCaseID(std::string_view id) {
  // The prefix of 5 characters and 32 hex digits make 37; upper-case digits are refused, as
  // identifiers are compared as text.
  if (id.size() != 37 || !id.starts_with("case-")) return false;
  return std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validCollaborationBindingText(std::string_view text, size_t max_chars) {
  if (!IsValidUtf8(text) || TrimSpace(text) != text || HasControl(text)) return false;
  // Counts characters, not bytes: an alias of 80 Chinese characters is within its limit at 240
  // bytes.
  const size_t n = RuneCount(text);
  return n >= 1 && n <= max_chars;
}

bool validCollaborationBindingTime(std::string_view text) {
  if (text.empty() || TrimSpace(text) != text || HasControl(text)) return false;
  return ParseRFC3339(text).ok();
}

// The scope is an origin, the separator and a user number. It serves as a comparison key
// throughout, so each part has a single accepted spelling.
bool validCollaborationBindingAccountScope(std::string_view scope) {
  if (scope.empty() || TrimSpace(scope) != scope || !IsValidUtf8(scope) || RuneCount(scope) > 512 || HasControl(scope)) {
    return false;
  }
  constexpr std::string_view kSep = "|user:";
  const size_t at = scope.find(kSep);
  // A second separator would make it unclear where the origin ends.
  if (at == std::string_view::npos || scope.find(kSep, at + 1) != std::string_view::npos) return false;
  const std::string_view origin = scope.substr(0, at), user = scope.substr(at + kSep.size());
  return !origin.empty() && ValidOrigin(origin) && ValidUserID(user);
}

// Turns the scope into the form in which project ownership is recorded, so the two can be
// compared; the key has a fixed length whatever the scope holds.
std::string collaborationAccountStorageKey(std::string_view scope) { return "acct_" + Sha256Hex(scope); }

std::string canonicalCollaborationBindingRoot(std::string_view root) {
  const std::string cleaned = fileutil::CleanPath(root);
  // Fails for a folder that does not exist, for example; the cleaned path then stands in. The
  // returned buffer is allocated by realpath and freed below.
  char* resolved = ::realpath(cleaned.c_str(), nullptr);
  if (!resolved) return cleaned;
  std::string out = fileutil::CleanPath(resolved);
  ::free(resolved);
  return out;
}

// Optional fields are left out at their zero value, which decoding restores for absent keys. The
// unavailable mark is not written, as each validation works it out anew.
json::Value collaborationBindingToJSON(const CollaborationCaseBinding& b) {
  json::Value out = {{"accountScope", b.accountScope}, {"remoteCaseId", b.remoteCaseId},
                     {"remoteAlias", b.remoteAlias},   {"workspaceRoot", b.workspaceRoot},
                     {"localCaseId", b.localCaseId},   {"projectLabel", b.projectLabel},
                     {"boundAt", b.boundAt},           {"updatedAt", b.updatedAt}};
  if (b.paused) out["paused"] = true;
  if (b.protocolVersion != 0) out["protocolVersion"] = b.protocolVersion;
  if (b.caseRevision != 0) out["caseRevision"] = b.caseRevision;
  if (b.accessRevision != 0) out["accessRevision"] = b.accessRevision;
  if (!b.role.empty()) out["role"] = b.role;
  if (!b.membershipStatus.empty()) out["membershipStatus"] = b.membershipStatus;
  // Present for every saved current entry, as the writer fills in an empty reason first. The next
  // read therefore recognises the entry as having access state.
  if (!b.pauseReason.empty()) out["pauseReason"] = b.pauseReason;
  if (!b.accessEndedAt.empty()) out["accessEndedAt"] = b.accessEndedAt;
  return out;
}

Result<collaborationBindingsFile> readCollaborationBindings() {
  const bindingsBytes read = VUSK_TRY(ReadCollaborationBindingsBytes(collaborationBindingsPath()));
  collaborationBindingsFile out;
  if (!read.exists) return out;
  const std::string_view text = read.bytes;
  // Checked before parsing, while a repeated key can still be seen.
  if (HasDuplicateKeys(text)) {
    return Err("协作案件本机绑定 JSON 包含重复字段；为避免关联错误案卷，已停止同步");
  }
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    if (FirstValueParses(text)) return Err("协作案件本机绑定 JSON 含有尾随数据；为避免关联错误案卷，已停止同步");
    return Err(kBadJSON);
  }
  const json::Value& root = *parsed;
  if (!root.is_object()) return Err(kBadJSON);
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it.key() != "version" && it.key() != "bindings" && it.key() != "legacyBindings") return Err(kBadJSON);
  }
  // Stays 0 when the key is absent or null, which the version check below refuses.
  int64_t version = 0;
  if (auto it = root.find("version"); it != root.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return Err(kBadJSON);
    }
    version = it->get<int64_t>();
  }
  out.bindings = VUSK_TRY(DecodeBindingList(root, "bindings"));
  out.legacyBindings = VUSK_TRY(DecodeBindingList(root, "legacyBindings"));
  // Which access keys each current entry's object holds.
  std::vector<bool> has_access(out.bindings.size(), false);
  if (auto it = root.find("bindings"); it != root.end() && it->is_array()) {
    // The access flags are matched to the entries by position, so both lists must have the same
    // length.
    if (it->size() != out.bindings.size()) return Err("协作案件本机绑定访问元数据无法安全校验；已停止同步");
    for (size_t i = 0; i < it->size(); ++i) {
      const json::Value& e = (*it)[i];
      if (!e.is_object()) continue;
      for (std::string_view k : kAccessKeys) has_access[i] = has_access[i] || e.contains(k);
    }
  }
  // Version 1 entries carry no account, so they are set aside as unclaimed and not assigned to
  // whoever is signed in. A version 1 file that already has a legacy list contradicts itself.
  if (version == 1) {
    if (!out.legacyBindings.empty()) return Err("旧版协作案件本机绑定结构无效；为避免关联错误案卷，已停止同步");
    out.legacyBindings = std::move(out.bindings);
    out.bindings.clear();
    has_access.clear();
  } else if (version != 2) {
    return Err("协作案件本机绑定版本缺失或非法；为避免关联错误案卷，已停止同步");
  }
  // The upgrade happens in memory; the file keeps its old form until the next write.
  out.version = 2;
  for (size_t i = 0; i < out.bindings.size(); ++i) {
    if (has_access[i]) continue;
    CollaborationCaseBinding& b = out.bindings[i];
    // Must run before validation, which refuses an empty reason. An entry with paused true and
    // protocol version 1 becomes user_paused; one with version 2 lacks its access revision and is
    // paused until revalidated.
    b.pauseReason = b.paused ? "user_paused" : "none";
    if (b.protocolVersion > 1 && b.accessRevision == 0) {
      b.paused = true;
      b.pauseReason = "revalidation_required";
    }
  }
  VUSK_TRY(ValidateCollaborationBindingsFile(out));
  out.existed = true;
  // Taken from the raw bytes, not from the decoded data, so the write notices any edit to the
  // file, including mere formatting.
  out.sha256 = Sha256Hex(text);
  std::function<void()> hook;
  {
    std::lock_guard lock(after_read_hook_mu);
    // Taken out under the lock and called after its release, so the hook may itself read the
    // bindings or set another hook without a deadlock.
    hook = std::exchange(after_read_hook, nullptr);
  }
  if (hook) hook();
  return out;
}

Status writeCollaborationBindings(collaborationBindingsFile& file) {
  if (file.version != 2) return Err("只能保存当前版本的协作案件本机绑定");
  // Lets callers change just the paused flag: true with none becomes user_paused, false with
  // user_paused becomes none. Clearing the flag of an entry awaiting revalidation changes no
  // reason, and validation then refuses the contradiction.
  for (CollaborationCaseBinding& b : file.bindings) {
    if (b.paused && b.pauseReason == "none") b.pauseReason = "user_paused";
    else if (!b.paused && b.pauseReason == "user_paused") b.pauseReason = "none";
    else if (b.pauseReason.empty()) b.pauseReason = b.paused ? "user_paused" : "none";
  }
  VUSK_TRY(ValidateCollaborationBindingsFile(file));
  json::Value doc = {{"version", 2}, {"bindings", json::Value::array()}};
  for (const auto& b : file.bindings) doc["bindings"].push_back(collaborationBindingToJSON(b));
  if (!file.legacyBindings.empty()) {
    doc["legacyBindings"] = json::Value::array();
    for (const auto& b : file.legacyBindings) doc["legacyBindings"].push_back(collaborationBindingToJSON(b));
  }
  auto text = json::Write(doc, {.indent = "  ", .trailing_newline = true});
  if (!text.ok()) return Err("序列化协作案件本机绑定失败");
  if (text->size() > kMaxCollaborationBindingsBytes) return Err("协作案件本机绑定超过安全大小限制");
  const std::string path = collaborationBindingsPath();
  // The directory has to exist before the lock file can be created in it.
  VUSK_TRY(MakeConfigDir(DirOf(path)));
  fileutil::UniqueFd lock = VUSK_TRY(AcquireBindingsFileLock(path));
  // Gives the lock back on each way out below, the error returns included.
  struct unlock {
    fileutil::UniqueFd& fd;
    ~unlock() { releasePkulawStateLock(std::move(fd)); }
  } release{lock};
  const bindingsBytes current = VUSK_TRY(ReadCollaborationBindingsBytes(path));
  // Compared under the lock, so no cooperating writer can slip in before the rename. A file that
  // appeared or vanished since the read counts as a change, just like different bytes.
  if (current.exists != file.existed || (current.exists && Sha256Hex(current.bytes) != file.sha256)) {
    return Err("协作案件本机绑定已被另一进程更新；未覆盖较新数据，请重试");
  }
  if (auto st = ReplaceBindingsBytes(path, *text); !st.ok()) {
    if (auto restored = RestoreBindingsAfterFailure(path, current); !restored.ok()) {
      return Error::New("保存协作案件本机绑定失败，且无法确认原值已保留: " + st.error().Text() + "；" +
                        restored.error().Text());
    }
    // The old state is confirmed at this point, so the caller gets the error of the write itself.
    return st;
  }
  // Records what is now on disk, so the same value can be changed and saved again without another
  // read.
  file.existed = true;
  file.sha256 = Sha256Hex(*text);
  return Ok();
}

Result<ownedProjectAccess> requireCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                                            std::string_view root) {
  auto access = requireOwnedProject(session, root);
  // A project that is not owned and one owned under another account give the same answer, so the
  // caller does not learn which it was.
  if (!access.ok() || access->AccountKey != collaborationAccountStorageKey(scope)) return errLocalCaseUnavailable();
  return std::move(*access);
}

Result<collaborationOwnedRoot> requireCollaborationOwnedCaseRoot(const AuthSession& session, std::string_view scope,
                                                                 std::string_view root) {
  ownedProjectAccess access = VUSK_TRY(requireCollaborationOwnedProject(session, scope, root));
  auto validated = validateCaseMaterialRoot(access.Root);
  // The validated root must still be the owned one; if it leads elsewhere, the ownership check was
  // made for a different folder.
  if (!validated.ok() || !sameCaseProfileRoot(*validated, access.Root)) return errLocalCaseUnavailable();
  return collaborationOwnedRoot{.access = std::move(access), .root = *validated};
}

Status revalidateCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                           const ownedProjectAccess& access) {
  // Compares the scope first, so an access obtained for one account cannot be revalidated for
  // another.
  if (access.AccountKey != collaborationAccountStorageKey(scope)) return errLocalCaseUnavailable();
  return revalidateOwnedProject(session, access);
}

Result<size_t> collaborationBindingIndexForExactIdentity(const collaborationBindingsFile& file, std::string_view scope,
                                                         std::string_view remote_case_id,
                                                         std::string_view local_case_id, std::string_view root) {
  std::optional<size_t> found;
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    const CollaborationCaseBinding& b = file.bindings[i];
    const bool same_folder = sameCaseProfileRoot(b.workspaceRoot, root);
    const bool same_identity = b.accountScope == scope && b.remoteCaseId == remote_case_id && b.localCaseId == local_case_id;
    // Folder and identity must match together or not at all, in every entry. If the folder fits
    // entry 1 but its local case identifier differs, the search stops with an error even if entry
    // 2 would fit, because updating either could touch the wrong case.
    if (same_folder != same_identity) return Err("协作访问元数据与本机案件身份不一致；已停止更新");
    if (!same_folder) continue;
    if (found) return Err("当前案件存在重复协作绑定；已停止更新");
    found = i;
  }
  if (!found) return Err("当前账号没有该本机案件绑定");
  // Checked after the search, so a missing binding and an unavailable one give different errors.
  if (file.bindings[*found].unavailable) return errLocalCaseUnavailable();
  return *found;
}

// An empty root matches a binding in any folder. Works on the data it is given and takes no lock,
// so it can be used while the state lock is held.
bool collaborationBindingExists(const collaborationBindingsFile& file, std::string_view scope,
                                std::string_view remote_case_id, std::string_view root, bool include_paused) {
  return std::any_of(file.bindings.begin(), file.bindings.end(), [&](const CollaborationCaseBinding& b) {
    return !b.unavailable && b.accountScope == scope && b.remoteCaseId == remote_case_id && (include_paused || !b.paused) &&
           (root.empty() || sameCaseProfileRoot(b.workspaceRoot, root));
  });
}

Result<bool> collaborationCaseBindingMatchesRoot(const AuthSession& session, std::string_view remote_case_id,
                                                 std::string_view root, bool include_paused) {
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  // Ownership is established before the lock is taken and confirmed again after the read, so a
  // change of account or owner in between gives an error and not an outdated answer.
  const ownedProjectAccess access = VUSK_TRY(requireCollaborationOwnedProject(session, scope, root));
  std::lock_guard lock(collaborationStateMu());
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  bool matches = false;
  for (const auto& b : file.bindings) {
    if (!b.unavailable && b.accountScope == scope && b.remoteCaseId == remote_case_id && (include_paused || !b.paused) &&
        sameCaseProfileRoot(b.workspaceRoot, root)) {
      matches = true;
      break;
    }
  }
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, access));
  return matches;
}

Status markCollaborationBindingRevalidationRequired(collaborationBindingsFile& file, size_t index) {
  if (index >= file.bindings.size()) return Err("协作绑定不存在");
  CollaborationCaseBinding& b = file.bindings[index];
  // Ended access is not turned back into a binding awaiting revalidation; the call succeeds
  // without writing.
  if (b.pauseReason == "access_ended") return Ok();
  b.paused = true;
  // Version 1 entries may not carry this reason, so the version rises to 2. The revisions and the
  // role may stay empty, which the access rules allow while revalidation is due.
  b.protocolVersion = std::max<int64_t>(b.protocolVersion, 2);
  b.pauseReason = "revalidation_required";
  b.updatedAt = collaborationNow();
  return writeCollaborationBindings(file);
}

}  // namespace vusk::desktop
