/*
 * Turns the registry's JSON into desktopProjectFile and back, and holds the rules a registry must
 * meet. Strict decoding refuses a malformed or inconsistent file with a code, while lenient
 * decoding keeps the fields it can read. Normalizing trims texts, removes duplicates and merges
 * entries with the same root; encoding for a save normalizes, writes the JSON and then decodes it
 * strictly again. Roots are compared as cleaned text or, through CaseRootResolver, as the folders
 * their links lead to. The ownership functions keep an edit from dropping or changing the owners
 * already stored.
 */
#include "desktop/account/projects_registry.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kUnavailablePrefix = "desktop case registry unavailable: ";
constexpr std::array<std::string_view, 8> kProjectColors = {"red",   "blue",  "pink",   "teal",
                                                           "amber", "green", "orange", "purple"};

// Most registry texts begin and end with a visible ASCII character and need no Unicode scan.
std::string_view TrimFast(std::string_view s) {
  // Trimming changes only the ends, so looking at the first and last byte is enough. A text that
  // starts or ends with a non-ASCII byte goes to TrimSpace, since that may be Unicode space.
  auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return TrimSpace(s);
}

std::string Trimmed(std::string_view s) { return std::string(TrimFast(s)); }

// Empty when getcwd fails; normalizeProjectRoot then leaves a relative root as it is.
std::string WorkingFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// `path` through its links with realpath, or nothing when that fails.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

Error errLocalCaseUnavailable() { return Error::New(std::string(kLocalCaseUnavailable)); }
Error errGlobalConversationUnavailable() { return Error::New(std::string(kGlobalConversationUnavailable)); }

// The code is given twice, at the end of the message and as a separate argument. For
// "safety_limit" the message reads "desktop case registry unavailable: safety_limit".
Error desktopProjectsFileLoadError(std::string_view code) {
  return Error::New(std::string(kUnavailablePrefix) + std::string(code), std::string(code));
}

// ---- List and colour functions -------------------------------------------------------------

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& item : list) {
    // Comparison is on the trimmed text and the first sighting keeps its place: [" b ", "a", "b",
    // ""] gives ["b", "a"].
    std::string v = Trimmed(item);
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Both sides are trimmed before comparing, and a blank value is never found, even if the list
// holds blanks.
bool containsDesktopString(const std::vector<std::string>& list, std::string_view value) {
  const std::string v = Trimmed(value);
  if (v.empty()) return false;
  const std::vector<std::string> unique = uniqueStrings(list);
  return std::find(unique.begin(), unique.end(), v) != unique.end();
}

// A value already in the list moves to the front: with [a, b] and b, the joined list [b, a, b]
// comes back as [b, a].
std::vector<std::string> prependUniqueString(const std::vector<std::string>& list, std::string_view value) {
  const std::string v = Trimmed(value);
  if (v.empty()) return uniqueStrings(list);
  std::vector<std::string> with{v};
  with.insert(with.end(), list.begin(), list.end());
  return uniqueStrings(with);
}

// The result is trimmed and free of duplicates even when nothing is removed, so it can differ from
// the input.
std::vector<std::string> removeString(const std::vector<std::string>& list, std::string_view value) {
  const std::string v = Trimmed(value);
  std::vector<std::string> out = uniqueStrings(list);
  if (!v.empty()) std::erase(out, v);
  return out;
}

// An unknown colour becomes empty, and the encoder leaves empty colours out, so it disappears from
// the file at the next save.
std::string normalizeProjectColor(std::string_view color) {
  const std::string c = ToLowerASCII(TrimSpace(color));
  for (std::string_view known : kProjectColors) {
    if (c == known) return c;
  }
  return "";
}

// A relative root is taken from the process's working folder: "case" under /home/u is cleaned as
// "/home/u/case". A blank root stays empty instead of becoming the working folder itself.
std::string normalizeProjectRoot(std::string_view root) {
  const std::string_view r = TrimFast(root);
  if (r.empty()) return "";
  if (r.front() == '/') return fileutil::CleanPath(r);
  const std::string cwd = WorkingFolder();
  if (cwd.empty()) return std::string(r);
  return fileutil::CleanPath(cwd + "/" + std::string(r));
}

// Expects the projects' roots to be normalized already, because entries are matched against them
// as text. Entries that name no project are dropped.
std::vector<std::string> normalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<desktopProject>& projects) {
  std::set<std::string, std::less<>> roots;
  for (const desktopProject& p : projects) roots.insert(p.root);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> kept;
  for (const std::string& raw : order) {
    const std::string entry = Trimmed(raw);
    // The marker is recognised before normalizing, which would otherwise handle it like a root.
    std::string normal = entry == kGlobalSidebarMarker ? entry : normalizeProjectRoot(entry);
    if (normal.empty() || (normal != kGlobalSidebarMarker && !roots.contains(normal))) continue;
    if (kept.insert(normal).second) out.push_back(std::move(normal));
  }
  return out;
}

bool validDesktopTopicID(std::string_view id) {
  // The limit counts bytes, not characters. Space at either end is refused, not trimmed, so an id
  // always equals its stored text.
  if (id.empty() || id.size() > 256 || TrimSpace(id).size() != id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < id.size()) {
      const auto n = static_cast<unsigned char>(id[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

bool validDesktopGlobalAccountKey(std::string_view key) {
  // 69 is the 5 characters of "acct_" plus 64 hex digits, which may be in either letter case.
  if (key.size() != 69 || !key.starts_with("acct_")) return false;
  return std::all_of(key.begin() + 5, key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---- Same case folder ------------------------------------------------------------------------

const std::string& CaseRootResolver::Resolve(std::string_view raw) {
  // An answer is kept for the resolver's lifetime, so a link changed later is not noticed. Use a
  // new resolver for each operation that needs the current state.
  auto found = resolved_.find(std::string(raw));
  if (found != resolved_.end()) return found->second;
  const std::string path = normalizeProjectRoot(raw);
  // Another spelling is answered through its normalized form, and both are stored: " /a/b"
  // resolves as "/a/b" does, and asking for either again costs no system call.
  if (path != raw) {
    const std::string& resolved = Resolve(path);
    return resolved_.emplace(std::string(raw), resolved).first->second;
  }
  std::string result = path;
  if (!path.empty()) {
    // A folder that is not itself a link resolves as its parent does; the parent's resolution
    // is shared by all its children.
    struct stat st {};
    const std::string parent = fileutil::Dir(path);
    // "/" is left out because it has no parent to build on. If /link leads to /data, the plain
    // folder /link/case resolves to /data/case without a realpath call of its own.
    if (path != "/" && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      auto p = parents_.find(parent);
      if (p == parents_.end()) {
        // A parent that cannot be resolved is remembered as empty, so the failure is not tried
        // again for each child.
        p = parents_.emplace(parent, RealPath(parent).value_or(std::string())).first;
      }
      result = p->second.empty() ? RealPath(path).value_or(path)
                                 : fileutil::CleanPath(p->second + "/" + fileutil::Base(path));
    } else {
      // Reached for links, for "/" and for paths lstat cannot see. If realpath fails, the path's
      // own text stands in, so a deleted folder still equals itself.
      result = fileutil::CleanPath(RealPath(path).value_or(path));
    }
  }
  return resolved_.emplace(path, std::move(result)).first->second;
}

// An empty root matches nothing, not even another empty one.
bool sameCaseProfileRoot(std::string_view a, std::string_view b, CaseRootResolver& resolver) {
  // `left` is still in use while the second root is resolved and stored, so the cache must be a
  // container whose references survive inserts, as with std::map and std::unordered_map.
  const std::string& left = resolver.Resolve(a);
  const std::string& right = resolver.Resolve(b);
  return !left.empty() && !right.empty() && left == right;
}

// Nothing is kept between calls. To compare many pairs, pass one shared resolver.
bool sameCaseProfileRoot(std::string_view a, std::string_view b) {
  CaseRootResolver resolver;
  return sameCaseProfileRoot(a, b, resolver);
}

// ---- Decoding ------------------------------------------------------------------------------

namespace {

Error Structure() { return desktopProjectsFileLoadError("invalid_structure"); }

// Ordinary decoding: key names match without regard to letter case, the last of duplicate keys
// wins, null leaves a field as it is, a value of another type fails.
Status ReadString(const json::Value& v, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Structure();
  *out = v.get<std::string>();
  return Ok();
}
Status ReadBool(const json::Value& v, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Structure();
  *out = v.get<bool>();
  return Ok();
}
Status ReadInt(const json::Value& v, int64_t* out) {
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Structure();
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  if (!v.is_number_integer()) return Structure();
  *out = v.get<int64_t>();
  return Ok();
}
// Unlike the scalar readers, null empties the list here.
Status ReadStrings(const json::Value& v, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return Ok();
  }
  if (!v.is_array()) return Structure();
  // Collected aside, so a bad item leaves `out` with its earlier value, which lenient decoding
  // then keeps. A null item is no error and becomes an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> list;
  for (const json::Value& item : v) {
    std::string s;
    VUSK_TRY(ReadString(item, &s));
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return Ok();
}

// One field: its error fails the decoding, or, leniently, costs only that field.
#define FIELD(expr)                              \
  do {                                           \
    Status field_status_ = (expr);               \
    if (!field_status_.ok() && !lenient) return field_status_; \
  } while (0)

Status DecodeAccount(const json::Value& v, desktopGlobalTopicAccount* a, bool lenient) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Structure();
  for (const auto& [raw, value] : v.items()) {
    // The key is lowered before comparing, so the names below must be written wholly in lower
    // case; one with a capital would never match.
    const std::string key = ToLowerASCII(raw);
    if (key == "topics") FIELD(ReadStrings(value, &a->topics));
    else if (key == "pinnedtopics") FIELD(ReadStrings(value, &a->pinnedTopics));
    else if (key == "archivedtopics") FIELD(ReadStrings(value, &a->archivedTopics));
  }
  return Ok();
}

// Unknown keys are passed over. In lenient mode a value of the wrong type leaves that one field at
// its default and the others are still read.
Status DecodeProject(const json::Value& v, desktopProject* p, bool lenient) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Structure();
  for (const auto& [raw, value] : v.items()) {
    const std::string key = ToLowerASCII(raw);
    if (key == "root") FIELD(ReadString(value, &p->root));
    else if (key == "caseid") FIELD(ReadString(value, &p->caseId));
    else if (key == "owneraccountkey") FIELD(ReadString(value, &p->ownerAccountKey));
    else if (key == "hidden") FIELD(ReadBool(value, &p->hidden));
    else if (key == "title") FIELD(ReadString(value, &p->title));
    else if (key == "color") FIELD(ReadString(value, &p->color));
    else if (key == "maintopicid") FIELD(ReadString(value, &p->mainTopicId));
    else if (key == "topics") FIELD(ReadStrings(value, &p->topics));
    else if (key == "pinnedtopics") FIELD(ReadStrings(value, &p->pinnedTopics));
  }
  return Ok();
}

Status DecodeFile(const json::Value& root, desktopProjectFile* f, bool lenient) {
  // Expects an object; both decoders check that before calling.
  for (const auto& [raw, value] : root.items()) {
    const std::string key = ToLowerASCII(raw);
    if (key == "projectownershipversion") FIELD(ReadInt(value, &f->projectOwnershipVersion));
    else if (key == "globaltitle") FIELD(ReadString(value, &f->globalTitle));
    else if (key == "globalcolor") FIELD(ReadString(value, &f->globalColor));
    else if (key == "globaltopics") FIELD(ReadStrings(value, &f->globalTopics));
    else if (key == "globalpinnedtopics") FIELD(ReadStrings(value, &f->globalPinnedTopics));
    else if (key == "globalaccountsversion") FIELD(ReadInt(value, &f->globalAccountsVersion));
    else if (key == "pinnedprojects") FIELD(ReadStrings(value, &f->pinnedProjects));
    else if (key == "sidebarorder") FIELD(ReadStrings(value, &f->sidebarOrder));
    else if (key == "globalaccounts") {
      // With duplicate keys allowed, null also discards what an earlier "globalAccounts" key
      // supplied.
      if (value.is_null()) {
        f->globalAccounts.clear();
        continue;
      }
      if (!value.is_object()) {
        // Whatever an earlier duplicate key supplied stays in place.
        if (lenient) continue;
        return Structure();
      }
      // Built aside and then put in place whole, so a second "globalAccounts" key replaces the
      // first one's accounts instead of mixing with them.
      std::map<std::string, desktopGlobalTopicAccount> accounts;
      for (const auto& [account, record] : value.items()) {
        // accounts[account] creates the record before decoding, so an account stays, with empty
        // lists, even if its value is null or, leniently, of another type.
        FIELD(DecodeAccount(record, &accounts[account], lenient));
      }
      f->globalAccounts = std::move(accounts);
    } else if (key == "projects") {
      if (value.is_null()) {
        f->projects.clear();
        continue;
      }
      if (!value.is_array()) {
        if (lenient) continue;
        return Structure();
      }
      std::vector<desktopProject> projects(value.size());
      // Positions are kept: leniently, an unreadable item leaves an entry with an empty root,
      // which normalizeProjectsFile drops.
      for (size_t i = 0; i < value.size(); ++i) FIELD(DecodeProject(value[i], &projects[i], lenient));
      f->projects = std::move(projects);
    }
  }
  return Ok();
}

#undef FIELD

}  // namespace

Result<desktopProjectFile> decodeProjectsFileStrict(std::string_view bytes) {
  auto parsed = json::Parse(bytes, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return desktopProjectsFileLoadError("invalid_json");
  const json::Value& root = *parsed;
  // Found by exact spelling, unlike the keys in DecodeFile, so a file holding only "Projects" is
  // refused. Null is accepted because the encoder writes it for an empty list.
  auto projects = root.find("projects");
  if (projects == root.end() || !(projects->is_null() || projects->is_array())) return Structure();
  // The key may be absent, and encodeProjectsFile does not write it. If present it must be the
  // integer 1; the string "1" is refused.
  if (auto version = root.find("version"); version != root.end()) {
    const bool one = (version->is_number_integer() || version->is_number_unsigned()) &&
                     version->get<int64_t>() == 1;
    if (!one) return desktopProjectsFileLoadError("unsupported_version");
  }
  desktopProjectFile file;
  VUSK_TRY(DecodeFile(root, &file, /*lenient=*/false));
  VUSK_TRY(validateDesktopGlobalAccounts(file));
  VUSK_TRY(validateDesktopProjectOwnership(file));
  for (desktopProject& p : file.projects) {
    // Refused instead of skipped: normalizing later would silently drop an entry without a root.
    // Colour, topic lists and main topic stay as read until normalizeProjectsFile.
    if (TrimSpace(p.root).empty()) return Structure();
    p.root = normalizeProjectRoot(p.root);
    p.caseId = Trimmed(p.caseId);
    p.ownerAccountKey = Trimmed(p.ownerAccountKey);
    p.title = Trimmed(p.title);
  }
  return file;
}

// Text that does not parse, or is not an object, gives an empty registry. No validator runs, so
// the result may break the rules checked below.
desktopProjectFile decodeProjectsFileLenient(std::string_view bytes) {
  desktopProjectFile file;
  auto parsed = json::Parse(bytes, {.allow_duplicate_keys = true});
  if (parsed.ok() && parsed->is_object()) (void)DecodeFile(*parsed, &file, /*lenient=*/true);
  return file;
}

// ---- Checks ----------------------------------------------------------------------------------

Status validateDesktopGlobalAccounts(const desktopProjectFile& f) {
  const Error bad = desktopProjectsFileLoadError("invalid_global_accounts");
  if (f.globalTopics.size() > kMaxGlobalTopics || f.globalPinnedTopics.size() > kMaxGlobalTopics) return bad;
  std::set<std::string, std::less<>> global;
  for (const std::string& id : f.globalTopics) {
    if (!validDesktopTopicID(id) || !global.insert(id).second) return bad;
  }
  std::set<std::string, std::less<>> pinned;
  // A pin must name a topic in the global list, and only once.
  for (const std::string& id : f.globalPinnedTopics) {
    if (!global.contains(id) || !pinned.insert(id).second) return bad;
  }
  // Without accounts both 0 and 1 pass, so a registry whose last account is gone stays valid.
  if (f.globalAccounts.empty()) {
    if (f.globalAccountsVersion != 0 && f.globalAccountsVersion != 1) {
      return desktopProjectsFileLoadError("unsupported_global_accounts_version");
    }
    return Ok();
  }
  // Once accounts exist the version must be exactly 1; normalizeProjectsFile sets it so.
  if (f.globalAccountsVersion != 1 || f.globalAccounts.size() > kMaxGlobalAccounts) return bad;
  // Every id of every account's topics and archive, counted once over all accounts: a second
  // sighting anywhere (the same list, another list, another account) is a fault, whatever the
  // order in which accounts are visited.
  std::set<std::string, std::less<>> owned;
  for (const auto& [key, account] : f.globalAccounts) {
    if (!validDesktopGlobalAccountKey(key)) return bad;
    if (account.topics.size() > kMaxGlobalTopics || account.pinnedTopics.size() > kMaxGlobalTopics ||
        account.archivedTopics.size() > kMaxGlobalTopics) {
      return bad;
    }
    // `topics` is per account, because pins may only name that account's own topics; `owned` runs
    // across all accounts to find an id claimed twice.
    std::set<std::string, std::less<>> topics;
    for (const std::string& id : account.topics) {
      if (!validDesktopTopicID(id) || global.contains(id) || !topics.insert(id).second) return bad;
      if (!owned.insert(id).second) return bad;
    }
    std::set<std::string, std::less<>> account_pinned;
    for (const std::string& id : account.pinnedTopics) {
      if (!topics.contains(id) || !account_pinned.insert(id).second) return bad;
    }
    for (const std::string& id : account.archivedTopics) {
      // An archived id may be neither one of this account's active topics nor a global topic.
      if (!validDesktopTopicID(id) || topics.contains(id) || global.contains(id)) return bad;
      if (!owned.insert(id).second) return bad;
    }
  }
  return Ok();
}

// Runs on raw or normalized entries alike, since it trims the owner itself.
Status validateDesktopProjectOwnership(const desktopProjectFile& f) {
  if (f.projectOwnershipVersion != 0 && f.projectOwnershipVersion != 1) {
    return desktopProjectsFileLoadError("unsupported_project_ownership_version");
  }
  for (const desktopProject& p : f.projects) {
    const std::string owner = Trimmed(p.ownerAccountKey);
    // An entry without an owner must not be hidden. One with an owner needs a valid account key
    // and ownership version 1, so an owner under version 0 is refused.
    const bool ok = owner.empty() ? !p.hidden
                                  : f.projectOwnershipVersion == 1 && validDesktopGlobalAccountKey(owner);
    if (!ok) return desktopProjectsFileLoadError("invalid_project_owner");
  }
  return Ok();
}

// Two entries may lead to the same folder through different paths; they are accepted only if they
// agree. Pass a resolver to share resolved roots with other work; with null, one is made for this
// call.
Status validateDesktopProjectIdentityAmbiguity(const desktopProjectFile& f, CaseRootResolver* resolver) {
  CaseRootResolver own;
  CaseRootResolver& r = resolver != nullptr ? *resolver : own;
  // Entries grouped by the folder they resolve to; each root is resolved once.
  std::unordered_map<std::string, std::vector<size_t>> groups;
  // Null marks an entry whose root resolved to nothing; it is compared with no other.
  std::vector<const std::vector<size_t>*> group_of(f.projects.size(), nullptr);
  for (size_t i = 0; i < f.projects.size(); ++i) {
    const std::string& resolved = r.Resolve(f.projects[i].root);
    if (!resolved.empty()) groups[resolved].push_back(i);
  }
  for (auto& [_, members] : groups) {
    for (size_t i : members) group_of[i] = &members;
  }
  // Pairs in the order (i, j), i < j, so the first failing pair is the one reported.
  for (size_t i = 0; i < f.projects.size(); ++i) {
    if (group_of[i] == nullptr) continue;
    const desktopProject& a = f.projects[i];
    // Each pair is compared once: in a group holding 0, 2 and 5, entry 2 is compared only with 5.
    for (size_t j : *group_of[i]) {
      if (j <= i) continue;
      const desktopProject& b = f.projects[j];
      const std::string case_a = Trimmed(a.caseId), case_b = Trimmed(b.caseId);
      // A missing case id agrees with any other, but owners are compared even when blank, so an
      // owned and an unowned entry for one folder conflict.
      if (!case_a.empty() && !case_b.empty() && case_a != case_b) {
        return desktopProjectsFileLoadError("ambiguous_case_identity");
      }
      if (Trimmed(a.ownerAccountKey) != Trimmed(b.ownerAccountKey)) {
        return desktopProjectsFileLoadError("ambiguous_project_owner");
      }
      if (a.hidden != b.hidden) return desktopProjectsFileLoadError("ambiguous_project_state");
    }
  }
  return Ok();
}

// ---- Canonical form and encoding -----------------------------------------------------------

desktopProjectFile normalizeProjectsFile(const desktopProjectFile& in) {
  desktopProjectFile out;
  out.projectOwnershipVersion = in.projectOwnershipVersion;
  out.globalTitle = Trimmed(in.globalTitle);
  out.globalColor = normalizeProjectColor(in.globalColor);
  out.globalTopics = uniqueStrings(in.globalTopics);
  // Global pins are only trimmed and deduplicated. One without its topic remains, and
  // validateDesktopGlobalAccounts then refuses the registry when it is encoded for a save.
  out.globalPinnedTopics = uniqueStrings(in.globalPinnedTopics);
  out.globalAccountsVersion = in.globalAccountsVersion;
  if (!in.globalAccounts.empty()) {
    out.globalAccountsVersion = 1;
    for (const auto& [key, account] : in.globalAccounts) {
      desktopGlobalTopicAccount a;
      a.topics = uniqueStrings(account.topics);
      // A pin without its topic is dropped, and below an id that is both active and archived stays
      // active only. The validator would refuse either.
      for (const std::string& id : uniqueStrings(account.pinnedTopics)) {
        if (std::find(a.topics.begin(), a.topics.end(), id) != a.topics.end()) a.pinnedTopics.push_back(id);
      }
      for (const std::string& id : uniqueStrings(account.archivedTopics)) {
        if (std::find(a.topics.begin(), a.topics.end(), id) == a.topics.end()) a.archivedTopics.push_back(id);
      }
      out.globalAccounts[key] = std::move(a);
    }
  }
  // Holds positions, not pointers, because out.projects may move its elements as it grows.
  std::unordered_map<std::string, size_t> by_root;
  for (const desktopProject& raw : in.projects) {
    desktopProject p;
    p.root = normalizeProjectRoot(raw.root);
    if (p.root.empty()) continue;
    p.caseId = Trimmed(raw.caseId);
    p.ownerAccountKey = Trimmed(raw.ownerAccountKey);
    p.hidden = raw.hidden;
    p.title = Trimmed(raw.title);
    p.color = normalizeProjectColor(raw.color);
    p.mainTopicId = Trimmed(raw.mainTopicId);
    p.topics = uniqueStrings(raw.topics);
    p.pinnedTopics = uniqueStrings(raw.pinnedTopics);
    auto earlier = by_root.find(p.root);
    if (earlier == by_root.end()) {
      by_root.emplace(p.root, out.projects.size());
      out.projects.push_back(std::move(p));
      continue;
    }
    // A second entry with the same root text adds what the first lacks; owner and hidden stay.
    desktopProject& e = out.projects[earlier->second];
    // If the first entry has the title "A" and no colour, and the second "B" and "red", the result
    // is "A" with "red".
    for (auto [field, other] : {std::pair{&e.caseId, &p.caseId}, std::pair{&e.title, &p.title},
                                std::pair{&e.color, &p.color}, std::pair{&e.mainTopicId, &p.mainTopicId}}) {
      if (field->empty() && !other->empty()) *field = *other;
    }
    // The earlier entry's topics come first; uniqueStrings then keeps that order.
    std::vector<std::string> topics = e.topics;
    topics.insert(topics.end(), p.topics.begin(), p.topics.end());
    e.topics = uniqueStrings(topics);
    std::vector<std::string> pinned = e.pinnedTopics;
    pinned.insert(pinned.end(), p.pinnedTopics.begin(), p.pinnedTopics.end());
    e.pinnedTopics = uniqueStrings(pinned);
  }
  // Waits until all entries are merged, since a main topic taken from one entry may be listed only
  // in another. One that is in neither list is cleared.
  for (desktopProject& p : out.projects) {
    if (std::find(p.topics.begin(), p.topics.end(), p.mainTopicId) == p.topics.end()) p.mainTopicId.clear();
  }
  // Needed after uniqueStrings as well, because two different texts can normalize to the same
  // root.
  std::set<std::string, std::less<>> kept;
  for (const std::string& entry : uniqueStrings(in.pinnedProjects)) {
    std::string root = normalizeProjectRoot(entry);
    if (by_root.contains(root) && kept.insert(root).second) out.pinnedProjects.push_back(std::move(root));
  }
  out.sidebarOrder = normalizeSidebarOrder(in.sidebarOrder, out.projects);
  return out;
}

namespace {

json::Value Strings(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const std::string& s : list) a.push_back(s);
  return a;
}

}  // namespace

// Empty texts, empty lists, zero versions and a false hidden flag are mostly left out, and the
// decoder gets them back as the defaults of a new desktopProjectFile.
Result<std::string> encodeProjectsFile(const desktopProjectFile& f) {
  json::Value o = json::Value::object();
  if (f.projectOwnershipVersion != 0) o["projectOwnershipVersion"] = f.projectOwnershipVersion;
  if (!f.globalTitle.empty()) o["globalTitle"] = f.globalTitle;
  if (!f.globalColor.empty()) o["globalColor"] = f.globalColor;
  if (!f.globalTopics.empty()) o["globalTopics"] = Strings(f.globalTopics);
  if (!f.globalPinnedTopics.empty()) o["globalPinnedTopics"] = Strings(f.globalPinnedTopics);
  if (f.globalAccountsVersion != 0) o["globalAccountsVersion"] = f.globalAccountsVersion;
  if (!f.globalAccounts.empty()) {
    json::Value accounts = json::Value::object();
    for (const auto& [key, a] : f.globalAccounts) {
      // Written even when it stays empty, so an account without topics keeps its key.
      json::Value rec = json::Value::object();
      if (!a.topics.empty()) rec["topics"] = Strings(a.topics);
      if (!a.pinnedTopics.empty()) rec["pinnedTopics"] = Strings(a.pinnedTopics);
      if (!a.archivedTopics.empty()) rec["archivedTopics"] = Strings(a.archivedTopics);
      accounts[key] = std::move(rec);
    }
    o["globalAccounts"] = std::move(accounts);
  }
  if (!f.pinnedProjects.empty()) o["pinnedProjects"] = Strings(f.pinnedProjects);
  if (!f.sidebarOrder.empty()) o["sidebarOrder"] = Strings(f.sidebarOrder);
  if (f.projects.empty()) {
    // The key must be there even without projects, because the strict decoder refuses a file that
    // lacks it.
    o["projects"] = nullptr;
  } else {
    json::Value projects = json::Value::array();
    for (const desktopProject& p : f.projects) {
      json::Value rec = json::Value::object();
      rec["root"] = p.root;
      if (!p.caseId.empty()) rec["caseId"] = p.caseId;
      if (!p.ownerAccountKey.empty()) rec["ownerAccountKey"] = p.ownerAccountKey;
      if (p.hidden) rec["hidden"] = true;
      if (!p.title.empty()) rec["title"] = p.title;
      if (!p.color.empty()) rec["color"] = p.color;
      if (!p.mainTopicId.empty()) rec["mainTopicId"] = p.mainTopicId;
      rec["topics"] = Strings(p.topics);
      if (!p.pinnedTopics.empty()) rec["pinnedTopics"] = Strings(p.pinnedTopics);
      projects.push_back(std::move(rec));
    }
    o["projects"] = std::move(projects);
  }
  return json::Write(o, {.indent = "  "});
}

// The produced bytes go back through the strict decoder and the ambiguity check, so a registry the
// strict loader would refuse is reported here, before a caller writes it.
Result<std::string> encodeProjectsFileForSave(const desktopProjectFile& file) {
  std::string bytes = VUSK_TRY(encodeProjectsFile(normalizeProjectsFile(file)));
  // Measured after normalizing and indenting, so it counts the bytes that reach the disk, the same
  // limit the readers apply.
  if (bytes.size() > kMaxDesktopProjectsFileBytes) return desktopProjectsFileLoadError("safety_limit");
  desktopProjectFile reread = VUSK_TRY(decodeProjectsFileStrict(bytes));
  VUSK_TRY(validateDesktopProjectIdentityAmbiguity(reread));
  return bytes;
}

// ---- Ownership carried over a lenient edit ---------------------------------------------------

Result<desktopProjectFile> preserveLatestProjectOwnership(desktopProjectFile desired,
                                                          const desktopProjectFile& latest) {
  // One resolver serves both passes, which compare many pairs over the same few roots.
  CaseRootResolver resolver;
  auto same = [&](const desktopProject& a, const desktopProject& b) {
    // Equal text settles it without looking at the filesystem; only differing roots are resolved
    // through their links.
    return a.root == b.root || sameCaseProfileRoot(a.root, b.root, resolver);
  };
  for (const desktopProject& l : latest.projects) {
    // Entries without an owner are not carried over, so an edit is free to remove or change them.
    if (Trimmed(l.ownerAccountKey).empty()) continue;
    auto d = std::find_if(desired.projects.begin(), desired.projects.end(),
                          [&](const desktopProject& p) { return same(p, l); });
    if (d == desired.projects.end()) {
      // An owned entry the edit left out is put back at the end, so an edit cannot remove it by
      // omission.
      desired.projects.push_back(l);
      continue;
    }
    const std::string want_owner = Trimmed(d->ownerAccountKey);
    // A blank owner in the edit is filled in below; a different one fails the whole edit.
    if (!want_owner.empty() && want_owner != Trimmed(l.ownerAccountKey)) return errLocalCaseUnavailable();
    if (!Trimmed(d->caseId).empty() && !Trimmed(l.caseId).empty() && Trimmed(d->caseId) != Trimmed(l.caseId)) {
      return errLocalCaseUnavailable();
    }
    // The stored owner and hidden flag win over the edit: if an owned entry is hidden on disk and
    // the edit shows it, it stays hidden.
    d->ownerAccountKey = l.ownerAccountKey;
    d->hidden = l.hidden;
    if (Trimmed(d->caseId).empty()) d->caseId = l.caseId;
  }
  // The reverse direction: each owner in the result must already be stored for that same folder,
  // so an edit cannot claim a project for an account.
  for (const desktopProject& d : desired.projects) {
    const std::string owner = Trimmed(d.ownerAccountKey);
    if (owner.empty()) continue;
    const bool stored = std::any_of(latest.projects.begin(), latest.projects.end(), [&](const desktopProject& l) {
      return same(d, l) && Trimmed(l.ownerAccountKey) == owner;
    });
    if (!stored) return errLocalCaseUnavailable();
  }
  // The version is only ever raised to the stored 1, because owned entries carried over would fail
  // validation under version 0.
  if (latest.projectOwnershipVersion == 1) desired.projectOwnershipVersion = 1;
  return desired;
}

}  // namespace vusk::desktop
