/*
 * Fills unset environment variables from files around the executable. The executable's path is
 * resolved first, and the runtime folder and the search folders are derived from it. One table
 * sets a variable to the path of what it finds, the other to the trimmed text of a file. This has
 * to run before code that reads these variables, and before other threads use the environment,
 * since setenv is not synchronised with getenv.
 */
#include "desktop/shell/bundled_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

// An address or a digest: a few hundred bytes at most.
constexpr size_t kMaxContentsBytes = 64 << 10;

// `folder` tells which kind the name must be; an entry of the other kind is passed over and the
// search goes on.
struct PathSeed {
  const char* var;
  const char* name;
  bool folder;
};

constexpr PathSeed kPathSeeds[] = {
    {"VUSK_KB_SEED", "知识库模板", true},
    {"VUSK_PLEADING_TEMPLATES", "要素式诉状模板", true},
    {"VUSK_DOC_STANDARD", "文书标准化规范.md", false},
};

struct ContentsSeed {
  const char* var;
  const char* name;
};

constexpr ContentsSeed kContentsSeeds[] = {
    {"VUSK_AUTH_URL", "auth-server.url"},
    {"VUSK_GATEWAY_URL", "gateway.url"},
    {"VUSK_ASR_ENGINE_URL", "asr-engine.url"},
    {"VUSK_ASR_ENGINE_SHA256", "asr-engine.sha256"},
};

// An empty variable counts as unset, which is why the setenv calls below pass 1 to overwrite: with
// 0 an empty value would stay.
bool Unset(const char* var) {
  const char* v = std::getenv(var);
  return v == nullptr || *v == '\0';
}

bool IsKind(const fs::path& p, bool folder) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return folder == S_ISDIR(st.st_mode);
}

// The executable folder and up to three of its ancestors, stopping at the root.
std::vector<fs::path> SearchFolders(const fs::path& exe_dir) {
  std::vector<fs::path> out{exe_dir};
  fs::path p = exe_dir;
  // The root has no relative part, which ends the loop early: "/a/b" gives "/a/b", "/a" and "/".
  for (int i = 0; i < 3 && p.has_relative_path(); ++i) {
    p = p.parent_path();
    out.push_back(p);
  }
  return out;
}

}  // namespace

// Works on the text of the path: "/opt/x/bin" gives "/opt/x/Resources/vusk-runtime". A trailing
// slash would make parent_path return "/opt/x/bin" itself, so the argument must not have one.
std::string bundledRuntimeDir(const std::string& executable_dir) {
  return (fs::path(executable_dir).parent_path() / "Resources" / "vusk-runtime").string();
}

void seedBundledEnvFrom(const std::string& executable_path) {
  if (executable_path.empty()) return;
  std::error_code ec;
  fs::path exe = fs::path(executable_path);
  if (exe.is_relative()) exe = fs::current_path(ec) / exe.lexically_normal();
  fs::path resolved = fs::canonical(exe, ec);
  // canonical fails when the file does not exist; the path is then used as written, with its dots
  // folded.
  if (ec) resolved = exe.lexically_normal();
  const fs::path exe_dir = resolved.parent_path();
  const fs::path runtime = bundledRuntimeDir(exe_dir.string());

  for (const PathSeed& seed : kPathSeeds) {
    if (!Unset(seed.var)) continue;
    std::vector<fs::path> candidates{runtime};
    for (const fs::path& p : SearchFolders(exe_dir)) candidates.push_back(p);
    // The first match wins, so the runtime folder goes before the executable's folder and its
    // ancestors.
    for (const fs::path& folder : candidates) {
      const fs::path p = folder / seed.name;
      if (IsKind(p, seed.folder)) {
        ::setenv(seed.var, p.c_str(), 1);
        break;
      }
    }
  }
  for (const ContentsSeed& seed : kContentsSeeds) {
    if (!Unset(seed.var)) continue;
    auto text = fileutil::ReadRegularFile((runtime / seed.name).string(),
                                          {.max_bytes = kMaxContentsBytes, .follow_links = false});
    // A file that is missing, too large or otherwise unreadable leaves its variable as it was, and
    // so does one holding just white space.
    if (!text.ok()) continue;
    const std::string value = std::string(TrimSpace(*text));
    if (!value.empty()) ::setenv(seed.var, value.c_str(), 1);
  }
}

void seedBundledEnv() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) seedBundledEnvFrom(exe.string());
}

}  // namespace vusk::desktop
