// Planning from a GitHub repository address: its .mcp.json at the repository folder, else its
// skills, listed through the contents API and downloaded from the raw-content origin. Branch
// "main" is tried before "master" unless the address names one.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/skill_files.h"

namespace vusk::installsource {
namespace {

constexpr int kMaxGitHubDepth = 4;  // folders at this depth and deeper are not listed
// Requests one exploration may make: listings and Markdown downloads (skills or not).
constexpr size_t kMaxGitHubListings = 100;
constexpr size_t kMaxGitHubDownloads = 400;

// Branch is empty when the address names none, which makes branches() offer both defaults. Path is
// the folder inside the repository, without slashes at either end, and is empty for the repository
// root.
struct GitHubRepoSource {
  std::string Owner, Repo, Branch, Path;
  std::vector<std::string> branches() const {
    if (!Branch.empty()) return {Branch};
    return {"main", "master"};
  }
};

// A field stays empty when the response leaves it out or gives null.
struct ContentEntry {
  std::string name, path, type, download_url;
};

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Keeps empty pieces, so "a//b" gives "a", "", "b" and "" gives one empty string. The result
// therefore has at least one element, which lets Candidate call back() on it unchecked.
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t at = s.find('/', start);
    if (at == std::string::npos) at = s.size();
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// Trims each part and drops the ones that end up empty, so {"/docs/", "", "x"} gives "docs/x".
// Slashes inside a part stay as they are.
std::string joinURLPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string t = TrimSlashes(p);
    if (t.empty()) continue;
    if (!out.empty()) out += "/";
    out += t;
  }
  return out;
}

// Percent-encodes what may not appear in a path segment or query value; "/" is kept in paths.
std::string Escape(std::string_view s, bool keep_slash) {
  // Works byte by byte on unsigned values, so a byte above 0x7F becomes two hex digits rather than
  // a negative number: the UTF-8 bytes of "é" come out as "%C3%A9".
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Returns nullopt when the host is not the configured web origin or the path lacks an owner and a
// repository; tryGitHubRepo then returns an empty plan without a warning. As an example, the path
// "/o/kit.git/tree/dev/skills/x" gives Owner "o", Repo "kit", Branch "dev" and Path "skills/x".
std::optional<GitHubRepoSource> parseGitHubRepoSource(const std::string& source,
                                                      const GitHubOrigins& origins) {
  auto a = ParseAddress(source);
  auto web = ParseAddress(origins.web);
  if (!a || !web || !EqualFold(a->host, web->host)) return std::nullopt;
  std::vector<std::string> parts = SplitSlash(TrimSlashes(a->path));
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  GitHubRepoSource r;
  r.Owner = parts[0];
  r.Repo = parts[1];
  // The size test leaves a repository called just ".git" alone, as cutting the suffix would empty
  // its name.
  if (r.Repo.size() > 4 && r.Repo.substr(r.Repo.size() - 4) == ".git")
    r.Repo.resize(r.Repo.size() - 4);
  // With exactly four segments the range after the branch is empty, so Path stays empty and stands
  // for the repository root.
  if (parts.size() >= 4 && parts[2] == "tree") {
    r.Branch = parts[3];
    r.Path = joinURLPath(std::vector<std::string>(parts.begin() + 4, parts.end()));
  }
  return r;
}

// Walk asks this about subfolders, not about the folder it starts from, so an address that points
// straight at a "scripts" folder is still scanned. An entry without a name is skipped too.
bool skipSkillRepoDir(std::string_view name) {
  const std::string n = ToLowerASCII(TrimSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" ||
         n == "references" || n == "node_modules";
}

std::string RawFileURL(const GitHubOrigins& o, const GitHubRepoSource& s, const std::string& branch,
                       const std::string& file) {
  std::string raw = o.raw;
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  // Owner and repository are single segments, so a slash in them is encoded, while the branch and
  // the file path keep theirs. For branch "main" and Path "skills" the result ends in
  // "/main/skills/.mcp.json".
  return raw + "/" + Escape(s.Owner, false) + "/" + Escape(s.Repo, false) + "/" +
         Escape(branch, true) + "/" + Escape(joinURLPath({s.Path, file}), true);
}

// Null has to pass as absent because the contents API sends a null download_url for folders. A
// value of another type is an error, and that fails the whole listing.
Result<ContentEntry> DecodeEntry(const json::Value& v) {
  if (!v.is_object()) return Error::New("entry is not an object");
  ContentEntry e;
  for (auto [key, out] : {std::pair{"name", &e.name}, std::pair{"path", &e.path},
                          std::pair{"type", &e.type}, std::pair{"download_url", &e.download_url}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New(fmt::format("{}: want a string", key));
    *out = it->get<std::string>();
  }
  return e;
}

Result<std::vector<ContentEntry>> DecodeContents(std::string_view body) {
  json::Value v = VUSK_TRY(json::Parse(body, {.allow_duplicate_keys = true}));
  std::vector<ContentEntry> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(VUSK_TRY(DecodeEntry(item)));
    return out;
  }
  // The contents API answers with a single object instead of an array when the path names a file,
  // so an address of one file becomes a listing with one entry.
  out.push_back(VUSK_TRY(DecodeEntry(v)));
  return out;
}

// State of one walk over one branch. The two counters run across the whole recursion and start
// again at zero for the next branch. The pointers are borrowed and must outlive the scan.
struct GitHubScan {
  const Installer* in;
  const Context* ctx;
  const Request* r;
  GitHubRepoSource src;
  std::string branch;
  std::vector<SkillCandidate> found;
  std::vector<std::string> warnings;
  size_t listings = 0;
  size_t downloads = 0;

  Result<std::vector<ContentEntry>> List(const std::string& folder) {
    // Counted before the request is made, so listing 101 fails without being sent.
    if (++listings > kMaxGitHubListings) {
      return KindError(
          Kind::kInvalidManifest,
          fmt::format("too many folders under GitHub repo; limit is {}", kMaxGitHubListings));
    }
    std::string base = in->github.api;
    std::string query;
    // The configured API address may carry a query of its own. It is cut off here so that the path
    // can be added before it, then put back in front of ref: a base ending in "?k=v" yields
    // "?k=v&ref=main".
    if (size_t q = base.find('?'); q != std::string::npos) {
      query = base.substr(q + 1);
      base.resize(q);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto a = ParseAddress(base);
    if (!a || a->host.empty())
      return Error::New(fmt::format("parse {}: invalid GitHub API address", base));
    // The origin is what remains of base once its path is cut from the end. Base has lost its
    // trailing slashes, so a path reported as "/" is not in it, and subtracting its length would
    // cut the last character of the host.
    std::string origin = base.substr(0, base.size() - (a->path == "/" ? 0 : a->path.size()));
    std::string path =
        "/" + joinURLPath({Escape(a->path, true), "repos", Escape(src.Owner, false),
                           Escape(src.Repo, false), "contents", Escape(folder, true)});
    std::string url =
        origin + path + "?" + (query.empty() ? "" : query + "&") + "ref=" + Escape(branch, false);
    std::string body = VUSK_TRY(in->fetcher.FetchText(*ctx, url));
    auto entries = DecodeContents(body);
    // Handled by hand instead of with VUSK_TRY because the decoding error gains a kind and the
    // URL; a fetch error is passed on as it came.
    if (!entries.ok()) {
      return KindError(
          Kind::kInvalidManifest,
          fmt::format("{}: invalid GitHub contents response: {}", url, entries.error().Text()));
    }
    return entries;
  }

  // Going over the download limit is the one thing here that ends the walk. A failed download or
  // an unusable SKILL.md becomes a warning, and any other Markdown file that does not parse as a
  // skill is dropped silently, since a repository may hold ordinary documents such as a README.
  Status Candidate(const ContentEntry& e) {
    if (e.download_url.empty() || !EqualFold(PathExtension(e.path), ".md")) return Ok();
    if (++downloads > kMaxGitHubDownloads) {
      return KindError(Kind::kInvalidManifest, fmt::format("too many Markdown files under GitHub "
                                                           "repo; limit is {}",
                                                           kMaxGitHubDownloads));
    }
    std::vector<std::string> parts = SplitSlash(TrimSlashes(e.path));
    const std::string file = parts.back();
    const bool is_skill_md = EqualFold(file, "SKILL.md");
    std::string fallback = file.substr(0, file.size() - PathExtension(file).size());
    // The fallback name for "skills/review/SKILL.md" is "review", for a SKILL.md at the root it is
    // the repository name, and for "skills/lint.md" it is "lint".
    if (is_skill_md) fallback = parts.size() >= 2 ? parts[parts.size() - 2] : src.Repo;
    auto text = in->fetcher.FetchText(*ctx, e.download_url);
    if (!text.ok()) {
      warnings.push_back(e.download_url + ": " + text.error().Text());
      return Ok();
    }
    auto c = parseSkillContent(*text, fallback, e.download_url, r->strict());
    if (c.ok()) {
      found.push_back(std::move(c).value());
    } else if (is_skill_md) {
      warnings.push_back(c.error().Text());
    }
    return Ok();
  }

  Status Walk(const std::string& folder, int depth) {
    // The starting folder has depth 0, so depths 0 to 3 are listed and a skill file can lie at
    // most three folders below the start. Stopping here is not an error.
    if (depth >= kMaxGitHubDepth) return Ok();
    std::vector<ContentEntry> entries = VUSK_TRY(List(folder));
    // Sorting by path makes the order of requests, results and warnings independent of the order
    // in the response.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ContentEntry& a, const ContentEntry& b) { return a.path < b.path; });
    for (const ContentEntry& e : entries) {
      if (found.size() >= kMaxSkillScanCount) {
        return KindError(
            Kind::kInvalidManifest,
            fmt::format("too many skills under GitHub repo; limit is {}", kMaxSkillScanCount));
      }
      // Entries of other types, such as symlinks and submodules, match neither branch and are
      // passed over.
      if (e.type == "dir") {
        if (!skipSkillRepoDir(e.name)) VUSK_TRY(Walk(e.path, depth + 1));
      } else if (e.type == "file") {
        VUSK_TRY(Candidate(e));
      }
    }
    return Ok();
  }
};

}  // namespace

// Returns actions paired with warnings. The first branch that yields actions ends the search, and
// warnings gathered from an earlier branch stay in the result. With no actions at all, the
// warnings tell why each attempt failed.
Installer::Plan Installer::tryGitHubRepo(const Context& ctx, const Request& r) const {
  Plan out;
  auto src = parseGitHubRepoSource(r.source, github);
  if (!src) return out;
  for (const std::string& branch : src->branches()) {
    if (r.kind == "auto" || r.kind == "mcp") {
      const std::string url = RawFileURL(github, *src, branch, ".mcp.json");
      auto p = planDownloadedURL(ctx, r, url);
      // A usable manifest ends planning here, so with kind "auto" the skills are not scanned. A
      // manifest that was read but gave no actions falls through without a warning.
      if (p.ok() && !p->first.empty()) return Plan{std::move(p->first), out.second};
      if (!p.ok()) out.second.push_back(url + ": " + p.error().Text());
    }
    if (r.kind == "auto" || r.kind == "skill") {
      GitHubScan scan{.in = this, .ctx = &ctx, .r = &r, .src = *src, .branch = branch};
      Status walked = scan.Walk(src->Path, 0);
      // Copied before the outcome is looked at, so they are kept even when the walk failed.
      out.second.insert(out.second.end(), scan.warnings.begin(), scan.warnings.end());
      Status result = walked;
      // A walk that finds nothing is turned into an error so that it takes the same path as a
      // failed one: a warning, then the next branch.
      if (walked.ok() && scan.found.empty()) {
        result =
            KindError(Kind::kManifestMissing,
                      fmt::format("no SKILL.md or <name>.md skills found under GitHub repo path {}",
                                  src->Path.empty() ? "." : src->Path));
      }
      if (result.ok()) {
        std::stable_sort(
            scan.found.begin(), scan.found.end(),
            [](const SkillCandidate& a, const SkillCandidate& b) { return a.Name < b.Name; });
        for (const SkillCandidate& c : scan.found) out.first.push_back(skillAction(r, c, "copy"));
        std::stable_sort(out.first.begin(), out.first.end(),
                         [](const Action& a, const Action& b) { return a.name < b.name; });
        return out;
      }
      out.second.push_back(fmt::format("github repo {}/{}@{}: {}", src->Owner, src->Repo, branch,
                                       result.error().Text()));
    }
  }
  return out;
}

}  // namespace vusk::installsource
