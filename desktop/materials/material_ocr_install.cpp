// The OCR runtime's install task: source, private environment with a real interpreter copy,
// hash-checked requirements through uv (or Debian's engine), self-tests, warm-up, ready marker.
#include "desktop/materials/material_ocr_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "desktop/core/bridge.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/material_ocr_interpreter.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

// Applied twice: once to building the environment and installing the dependencies together, and
// afresh to the warm-up.
constexpr auto kPhaseLimit = 1200s;
constexpr size_t kEnvironmentOutput = size_t{1} << 20;
constexpr size_t kInstallOutput = size_t{64} << 20;
constexpr size_t kMessageTail = 2000;
// A child to its end under `ctx`, standard output and error merged and capped at `limit`.
materialCommandOutcome runChild(const Context& ctx, const std::string& program, std::vector<std::string> args,
                                const std::string& dir, std::vector<std::string> env, size_t limit) {
  return runMaterialCommand(ctx, {.program = program, .args = std::move(args), .env = std::move(env), .dir = dir},
                            limit);
}

// Printable text for the page: invalid UTF-8 becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE4 gives 3, 0xF0 gives 4.
    // A stray continuation byte such as 0x80 gives 0 and counts as invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII.
    if (ok && n == 2 && c < 0xC2) ok = false;
    if (ok && n == 3) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one from 0xA0 up would encode
      // a surrogate.
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && n == 4) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; beyond 0xF4 0x8F the value would pass
      // U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      // Just one byte is consumed, so decoding picks up again at the next valid start. A text cut
      // off after 0xE4 0xB8 yields two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The trimmed output, at most its last `tail` bytes (0: all), cut at a character's start.
std::string outputDetail(std::string_view output, size_t tail = 0) {
  std::string_view t = TrimSpace(output);
  if (tail > 0 && t.size() > tail) {
    // For two characters of three bytes each and tail 5, one byte is removed here and the loop
    // drops the two continuation bytes left, so the second character stays whole.
    t.remove_prefix(t.size() - tail);
    while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
  }
  return validUTF8(t);
}

// `.venv/pyvenv.cfg` says the environment sees the system's packages.
std::optional<bool> venvSeesSystemPackages(const std::string& runtimeRoot) {
  // No value means the setting could not be read. The install compares the result with the kind it
  // wants, so an unreadable environment matches neither kind and is rebuilt.
  auto runtime = openExistingMaterialOCRRuntimePath(runtimeRoot);
  if (!runtime.ok()) return std::nullopt;
  auto venv = openMaterialOCRChildDirectory(*runtime, ".venv", false, false);
  if (!venv.ok()) return std::nullopt;
  auto cfg = readMaterialOCRRuntimeFile(venv->root.get(), "pyvenv.cfg", 0644, 64 * 1024);
  if (!cfg.ok()) return std::nullopt;
  for (std::string_view rest = *cfg; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    // The first line with this key decides, and a file without the key counts as false below.
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "include-system-site-packages") continue;
    return ToLowerASCII(TrimSpace(line.substr(eq + 1))) == "true";
  }
  return false;
}

}  // namespace

// A regular file at `.venv/bin/python` goes through the ordinary interpreter check. A link must
// resolve to an executable regular file under the runtime's `python` folder, and the resolved path
// is returned for use as the base of a rebuild.
Result<std::string> materialOCRVenvBuilderPython(const std::string& runtimeRoot) {
  const std::string link = runtimeRoot + "/.venv/bin/python";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return fileutil::OsError("stat", link, errno);
  if (!S_ISLNK(st.st_mode)) return safeMaterialOCRPython(runtimeRoot, link);
  char target[PATH_MAX], root[PATH_MAX];
  // Both sides are resolved, because a link somewhere above the runtime folder would otherwise
  // make a target inside it look as if it lay outside.
  if (::realpath(link.c_str(), target) == nullptr || ::realpath(runtimeRoot.c_str(), root) == nullptr) {
    return Error::New("OCR Python 链接目标不在专用运行时内");
  }
  const auto rel = fileutil::RelPath(root, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return Error::New("OCR Python 链接目标不在专用运行时内");
  }
  if (!rel->starts_with("python/")) return Error::New("OCR Python 链接目标不属于受管 Python");
  const materialOCRDirectory runtime = VUSK_TRY(openExistingMaterialOCRRuntimePath(runtimeRoot));
  // Reached below the runtime's handle one folder at a time, none of them a link.
  materialOCRDirectory dir = VUSK_TRY(openMaterialOCRChildDirectory(runtime, "python", false, false));
  // For "python/cpython-3.12/bin/python3.12" the leaf is "python3.12" and the middle
  // "python/cpython-3.12/bin". The loop starts at "/cpython-3.12/bin" and opens "cpython-3.12",
  // then "bin"; a file directly in `python` leaves it nothing to do.
  const std::string leaf = fileutil::Base(*rel);
  const std::string middle = fileutil::Dir(*rel);
  for (std::string_view rest = std::string_view(middle).substr(std::string_view("python").size());
       !rest.empty();) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    const size_t slash = rest.find('/');
    auto next = openMaterialOCRChildDirectory(dir, rest.substr(0, slash), false, false);
    if (!next.ok()) return Error::Wrap("OCR Python 链接目标不是安全普通文件", next.error());
    // The child is opened through the current folder's handle, so that handle may be replaced only
    // now.
    dir = std::move(*next);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  struct stat seen {};
  if (::fstatat(dir.root.get(), leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) {
    return Error::New("OCR Python 链接目标不是安全普通文件");
  }
  if ((seen.st_mode & 0111) == 0) return Error::New("OCR Python 链接目标不可执行");
  // Opening and comparing device and inode shows whether the leaf was exchanged since the query
  // above; O_NONBLOCK avoids waiting on a FIFO put in its place.
  fileutil::UniqueFd fd(::openat(dir.root.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return Error::New("OCR Python 链接目标在打开时发生变化");
  }
  return std::string(target);
}

// Each failed check answers true, so a missing environment, an interpreter that does not run and
// one of the wrong version all lead to a rebuild.
bool materialOCRVenvNeedsCopyRebuild(const std::string& runtimeRoot) {
  if (!validateMaterialOCRPythonVersion(Context::Background(), runtimeRoot + "/.venv/bin/python").ok()) return true;
  auto runtime = openExistingMaterialOCRRuntimePath(runtimeRoot);
  if (!runtime.ok()) return true;
  return !materialOCRStatusPython(*runtime).ok();
}

Status recreateMaterialOCRVenvWithCopies(const Context& ctx, const std::string& base, const std::string& venv,
                                         bool systemSitePackages) {
  // `--clear` empties an existing environment first. `--copies` puts a real interpreter file in
  // `.venv/bin`, which the probe identity needs because it refuses links.
  std::vector<std::string> args = {"-m", "venv", "--clear", "--copies"};
  if (systemSitePackages) args.push_back("--system-site-packages");
  args.push_back(venv);
  const materialCommandOutcome run = runChild(ctx, base, args, "", config::HelperChildEnvironment(), kEnvironmentOutput);
  if (!run.status.ok()) return Error::New(outputDetail(run.output));
  return Ok();
}

bool MaterialOCRRuntime::InstallMaterialOCRRuntime() {
  // The exchange tests and claims the flag in one step, so of two simultaneous calls just one goes
  // on. From here the flag must be cleared again on each path: below when there is no task runner,
  // otherwise by the task.
  if (materialOCRInstallFlag().exchange(true)) return false;
  if (!options_.startTask) {
    materialOCRInstallFlag().store(false);
    return false;
  }
  // The task keeps a bare `this`, so the runtime object must outlive it.
  options_.startTask([this] { runMaterialOCRInstall(); });
  return true;
}

void MaterialOCRRuntime::emitMaterialOCRInstall(const std::string& state, const std::string& message, int percent) {
  if (options_.emit) options_.emit({{"state", state}, {"message", validUTF8(message)}, {"percent", percent}});
}

// The ready marker is removed before the environment is touched and written as the last step, so
// an install that fails or is cut off in between leaves none. A failing step emits one "error"
// event and returns.
void MaterialOCRRuntime::runMaterialOCRInstall() {
  // Declared first and therefore destroyed last: the flag is released only after the phase's
  // context has been cancelled.
  struct clearFlag {
    ~clearFlag() { materialOCRInstallFlag().store(false); }
  } clear;
  auto fail = [this](const std::string& prefix, const std::string& detail, int percent) {
    emitMaterialOCRInstall("error", prefix + detail, percent);
  };
  const MaterialOCRInstallSource source = materialOCRInstallSource();
  const bool locked = source.hashLocked();

  auto prepared = ensureMaterialOCRSource();
  if (!prepared.ok()) return fail("准备识别引擎失败：", prepared.error().Text(), 0);
  const std::string root = prepared->root;
  if (Status st = removeMaterialOCRReadyMarker(root); !st.ok()) {
    return fail("清理旧材料识别引擎状态失败：", st.error().Text(), 0);
  }
  // Debian's engine lives in the system packages of Debian's own interpreter; a hash-locked
  // install takes the first trusted interpreter of the candidates.
  Result<std::string> base = locked ? resolveMaterialOCRPython(options_.parent, root, false)
                                    : safeMaterialOCRPython(root, kMaterialOCRSystemPython);
  // A failure is only stored in `base`. It is reported if the environment has to be built; an
  // existing one that passes its checks is kept without a base interpreter.
  if (base.ok() && !locked) {
    if (Status version = validateMaterialOCRPythonVersion(options_.parent, *base); !version.ok()) base = version.error();
  }

  auto [ctx, cancel] = Context::WithTimeout(options_.parent, kPhaseLimit);
  // Cancels the phase on an early return. After a normal run it is a second call, following the
  // explicit one below.
  struct endPhase {
    std::function<void()>& cancel;
    ~endPhase() { cancel(); }
  } end_phase{cancel};
  emitMaterialOCRInstall("installing", "正在创建 Halvane 材料识别环境…", 10);
  const std::string venv = root + "/.venv";
  const std::optional<bool> seesSystem = venvSeesSystemPackages(root);
  // An environment of the other kind (system packages seen or not) is built again too.
  if (materialOCRVenvNeedsCopyRebuild(root) || seesSystem != std::optional<bool>(!locked)) {
    // With no usable local interpreter, uv first makes an environment on a Python it manages. That
    // interpreter then becomes the base for the copying rebuild below; a link target under
    // `python` survives the clearing of `.venv`.
    if (!base.ok() && locked) {
      auto uv = ensureMaterialUV(ctx, root, source.uv, [this](const std::string& s, const std::string& m, int p) {
        emitMaterialOCRInstall(s, m, p);
      });
      if (!uv.ok()) return fail("准备兼容 Python 失败：", uv.error().Text(), 5);
      // The install folder must be `<root>/python`, because materialOCRVenvBuilderPython accepts
      // link targets only there.
      std::vector<std::string> env = config::HelperChildEnvironment(
          {{"UV_PYTHON_INSTALL_DIR", root + "/python"}, {"UV_CACHE_DIR", root + "/cache"}});
      const materialCommandOutcome made = runChild(ctx, *uv,
                               {"venv", "--seed", "--python", "3.12", "--python-preference", "only-managed", "--clear", venv},
                               "", std::move(env), kEnvironmentOutput);
      if (!made.status.ok()) return fail("创建 Python 环境失败：", outputDetail(made.output), 10);
      base = materialOCRVenvBuilderPython(root);
      if (!base.ok()) return fail("验证专用 Python 失败：", base.error().Text(), 10);
    }
    // Reached with an error only on the unlocked path; the locked one has by now replaced `base`
    // or returned.
    if (!base.ok()) return fail("创建 Python 环境失败：", base.error().Text(), 10);
    if (Status made = recreateMaterialOCRVenvWithCopies(ctx, *base, venv, !locked); !made.ok()) {
      return fail("创建 Python 环境失败：", made.error().Text(), 10);
    }
  }

  // The unlocked path installs nothing here, since its environment sees the system's packages.
  if (locked) {
    emitMaterialOCRInstall("installing", "正在安装 PDF 与 OCR 依赖（首次安装耗时较长）…", 35);
    auto uv = ensureMaterialUV(ctx, root, source.uv, [this](const std::string& s, const std::string& m, int p) {
      emitMaterialOCRInstall(s, m, p);
    });
    if (!uv.ok()) return fail("准备依赖安装器失败：", uv.error().Text(), 35);
    config::StringMap extra = {{"UV_CACHE_DIR", root + "/cache"}};
    // The variable is left out when no index is given, so that uv uses its own default instead of
    // an empty address.
    if (!source.indexURL.empty()) extra["UV_DEFAULT_INDEX"] = source.indexURL;
    const materialCommandOutcome installed = runChild(
        ctx, *uv,
        {"pip", "install", "--python", venv + "/bin/python", "-r", root + "/requirements.txt", "--require-hashes"}, root,
        config::HelperChildEnvironment(extra), kInstallOutput);
    // Output beyond the cap counts as a failure even if uv itself ended well.
    if (!installed.status.ok() || installed.overflow) {
      return fail("安装 OCR 依赖失败：", outputDetail(installed.output, kMessageTail), 35);
    }
  }
  end_phase.cancel();

  // uv's success is not enough: it can find the list satisfied from package records while a
  // package's files are gone. The self-test runs under the parent context, outside the phase's
  // time limit.
  auto python = resolveMaterialOCRPython(options_.parent, root, true);
  if (!python.ok()) return fail("安装完成但引擎自检失败：", python.error().Text(), 90);

  emitMaterialOCRInstall("installing", "正在预热识别引擎…", 80);
  {
    // A fresh limit, so a slow dependency install does not shorten the warm-up.
    auto [warm, cancel_warm] = Context::WithTimeout(options_.parent, kPhaseLimit);
    const materialCommandOutcome warmed = runChild(warm, *python, {root + "/ocr_agent.py", "warmup"}, root, materialOCRProcessEnv(root),
                               kInstallOutput);
    cancel_warm();
    if (!warmed.status.ok() || warmed.overflow) {
      return fail("识别引擎预热失败：", outputDetail(warmed.output, kMessageTail), 80);
    }
  }
  // Written only after the warm-up succeeded. A program that ends just before this line leaves a
  // complete runtime without a marker, the case the start-up recovery handles.
  if (Status st = writeMaterialOCRReadyMarker(root); !st.ok()) {
    return fail("保存材料识别引擎状态失败：", st.error().Text(), 95);
  }
  emitMaterialOCRInstall("done", "Halvane 材料识别引擎安装完成。", 100);
}

void RegisterMaterialOCRMethods(BoundMethods& methods, MaterialOCRRuntime::Options options) {
  // Shared with the registered install method, which keeps the object alive after this function
  // returns. The status method needs no instance, as it calls the free functions.
  auto runtime = std::make_shared<MaterialOCRRuntime>(std::move(options));
  methods.Register("MaterialOCRRuntimeStatus", [](const json::Value&) -> Result<json::Value> {
    return materialOCRRuntimeStatusJSON(withMaterialOCRSystemEngine(MaterialOCRRuntimeStatus()));
  });
  methods.Register("InstallMaterialOCRRuntime",
                   [runtime](const json::Value&) -> Result<json::Value> { return runtime->InstallMaterialOCRRuntime(); });
}

}  // namespace vusk::desktop
