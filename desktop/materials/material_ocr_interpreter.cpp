// Choosing and proving the OCR engine's interpreter.
#include "desktop/materials/material_ocr_interpreter.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/proc/command.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// Device and inode together identify a file whatever its path says. Every check below compares the
// file first seen by name with the one later opened, and a rename in between shows up as a
// different pair.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// True when any of the owner, group or other execute bits is set. It does not ask whether this
// process itself may run the file.
bool Executable(const struct stat& st) { return (st.st_mode & 0111) != 0; }

// Puts each further error on its own line below `first`. With an empty list the result is `first`
// alone, so callers can pass the list whether or not a system call failed.
Error Joined(std::string first, const std::vector<Error>& more) {
  for (const Error& e : more) first += "\n" + e.Text();
  return Error::New(first);
}

// `base` with every name of `extra` replaced by its value there, `extra` in its order at the end:
// a child's getenv sees the first entry of a name, so none may be left twice.
std::vector<std::string> Overlay(std::vector<std::string> base, const std::vector<std::string>& extra) {
  // An entry without '=' counts as a name in full, because find then returns npos and substr keeps
  // the whole string.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // With base {"A=1", "B=2"} and extra {"A=3"}, "A=1" is dropped here and the result is {"B=2",
  // "A=3"}. The erase has to come before the insert, or the new entries would match themselves and
  // vanish.
  std::erase_if(base, [&](const std::string& entry) {
    for (const std::string& e : extra) {
      if (name_of(e) == name_of(entry)) return true;
    }
    return false;
  });
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

const std::vector<std::string>& ProbeVariables() {
  static const std::vector<std::string> v = {"PYTHONDONTWRITEBYTECODE=1", "PYTHONNOUSERSITE=1", "PIP_NO_INDEX=1",
                                             "PIP_DISABLE_PIP_VERSION_CHECK=1"};
  return v;
}

// Opens `rel` below the runtime folder through no link and checks it is the file seen as `seen`.
Status SameFileInRuntime(int runtime, const std::string& rel, const struct stat& seen, const std::string& shown) {
  // O_PATH yields a handle for identity checks without opening the file for reading, so a FIFO or
  // device at this place is rejected by the type test before anything tries to read it.
  auto look = fileutil::OpenBeneath(runtime, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC, rel);
  struct stat st {};
  // `why` gets an entry only when the open itself fails. A wrong type or another inode is reported
  // by the message alone.
  if (!look.ok() || ::fstat(look->get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(st, seen)) {
    std::vector<Error> why;
    if (!look.ok()) why.push_back(std::move(look).error());
    return Joined("OCR Python 路径不是安全运行时文件：" + shown, why);
  }
  // The second open proves that the file can also be read and is still the one seen before.
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the first look.
  auto opened = fileutil::OpenBeneath(runtime, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, rel);
  if (!opened.ok() || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode) || !SameFile(st, seen)) {
    std::vector<Error> why;
    if (!opened.ok()) why.push_back(std::move(opened).error());
    return Joined("OCR Python 在打开时发生变化：" + shown, why);
  }
  return Ok();
}

// What differs between the two self-tests: the program text, its time limit and the message for
// each way of failing. The views and pointers own nothing, so what they refer to must outlive the
// static instances built below.
struct selfTestKind {
  std::string_view program;
  std::chrono::seconds timeout;
  const char* overflow;
  const char* corrupt;
  const char* trailing;
  const char* not_ready;
};

// One self-test run read strictly into the flags `take` fills; the run's failure unchanged.
template <class Reply>
Status RunSelfTest(const Context& ctx, std::string_view root, std::string_view python, const selfTestKind& kind,
                   std::initializer_list<std::string_view> keys, Reply& reply,
                   const std::vector<std::pair<const char*, bool Reply::*>>& fields) {
  const std::string r(root);
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, kind.timeout);
  // -I isolates Python from the user's site directory and PYTHON* variables, -B stops it writing
  // bytecode, and the program passed with -c finds the agent's path in sys.argv[1].
  materialCommand cmd{.program = std::string(python),
                      .args = {"-I", "-B", "-c", std::string(kind.program), r + "/ocr_agent.py"},
                      .env = materialOCRReadOnlyStatusEnv(root),
                      .dir = r};
  materialCommandOutcome run = runMaterialCommand(run_ctx, cmd, kMaterialOCRSelfTestOutput);
  cancel();
  // The order matters: a failed run is reported as itself, and output that went over the limit is
  // never handed to the decoder, where it would be reported as corrupt instead.
  if (!run.status.ok()) return run.status;
  if (run.overflow) return Error::New(kind.overflow);
  auto decoded = decodeCaseMaterialJSON(run.output, kind.trailing);
  if (!decoded.ok()) {
    // The decoder is given the trailing-data message and returns it as its error, so comparing the
    // text tells that case apart. It passes through unwrapped, while other decoding errors are
    // wrapped as corrupt.
    if (decoded.error().Text() == kind.trailing) return std::move(decoded).error();
    return Error::Wrap(kind.corrupt, std::move(decoded).error());
  }
  const json::Value& v = *decoded;
  if (!v.is_object()) return Error::Wrap(kind.corrupt, Error::New("json: reply is not an object"));
  if (auto known = json::CheckKnownKeys(v, keys, "reply"); !known.ok()) {
    return Error::Wrap(kind.corrupt, std::move(known).error());
  }
  bool all = true;
  for (const auto& [key, field] : fields) {
    if (auto took = caseMaterialTakeBool(v, key, reply.*field); !took.ok()) {
      return Error::Wrap(kind.corrupt, std::move(took).error());
    }
    // A false flag does not end the loop, so `reply` still receives the later ones. With pdf_ready
    // true and tesseract_ready false, `all` turns false, ocr_ready is still read, and the caller
    // gets the flags along with the not-ready error.
    all = all && reply.*field;
  }
  if (!all) return Error::New(kind.not_ready);
  return Ok();
}

// An engine interpreter that is no trusted file or of no supported version, as the lawyer reads it.
Error UnusableEngineInterpreter(bool installed) {
  if (installed) return Error::New("Halvane 材料识别引擎尚未安装");
  return Error::New(kMaterialOCRSystemEngineMissing);
}

}  // namespace

// Candidates in order of preference: the configured interpreter, the runtime's own, then bare
// names to be looked up, with exact versions before the generic ones.
std::vector<std::string> materialOCRPythonCandidates(std::string_view root) {
  const char* chosen = std::getenv("VUSK_MATERIAL_OCR_PYTHON");
  std::vector<std::string> all = {chosen ? std::string(TrimSpace(chosen)) : std::string(),
                                  std::string(root) + "/.venv/bin/python",
                                  "python3.12",
                                  "python3.11",
                                  "python3.10",
                                  "python3",
                                  "python"};
  std::vector<std::string> out;
  for (std::string& c : all) {
    // An unset or blank variable gives an empty string and is skipped here. A duplicate keeps its
    // first place: with the variable set to "python3", that name leads the list and does not
    // appear again after "python3.10".
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

// Turns a candidate into an absolute, cleaned path to a regular executable file, or fails. It
// starts no process; the version is tested separately.
Result<std::string> safeMaterialOCRPython(std::string_view root, std::string_view candidate) {
  std::string path(candidate);
  if (path.empty() || path.front() != '/') {
    const std::string found = proc::LookPath(path);
    if (found.empty()) return Error::New("exec: \"" + path + "\": executable file not found in $PATH");
    path = found;
  }
  // The lookup can yield a relative result, for example from a relative PATH entry, so it is
  // anchored at the working directory. getcwd with a null buffer allocates the string, hence the
  // free.
  if (path.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return fileutil::OsError("getcwd", path, errno);
    path = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  path = fileutil::CleanPath(path);
  struct stat seen {};
  // lstat looks at the last component itself, so an interpreter name that is a symbolic link is
  // refused even when its target would pass. A "python3" that links to "python3.12" fails here,
  // while "python3.12" as a regular file can pass.
  if (::lstat(path.c_str(), &seen) != 0) return fileutil::OsError("stat", path, errno);
  if (S_ISLNK(seen.st_mode) || !S_ISREG(seen.st_mode)) return Error::New("OCR Python 不是安全普通文件：" + path);
  if (!Executable(seen)) return Error::New("OCR Python 不可执行：" + path);
  const auto rel = fileutil::RelPath(fileutil::CleanPath(root), path);
  // For root /r and path /r/.venv/bin/python, `rel` is .venv/bin/python and the file is checked
  // again from the opened runtime directory. A path outside the root takes the plain open below.
  if (rel && *rel != "." && fileutil::IsBelow(*rel)) {
    materialOCRDirectory runtime = VUSK_TRY(openExistingMaterialOCRRuntimePath(root));
    VUSK_TRY(SameFileInRuntime(runtime.root.get(), *rel, seen, path));
    return path;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  std::vector<Error> why;
  if (!fd.valid()) why.push_back(fileutil::OsError("open", path, errno));
  // The && chain stops at the first failure, so `st` is compared only after fstat has filled it.
  const bool same = fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && SameFile(st, seen);
  // release() gives up ownership first, so the destructor cannot close the same descriptor number
  // a second time. A failed close also rejects the interpreter, through `why`.
  if (fd.valid() && ::close(fd.release()) != 0) why.push_back(fileutil::OsError("close", path, errno));
  if (!same || !why.empty()) return Joined("OCR Python 在打开时发生变化：" + path, why);
  return path;
}

Status validateMaterialOCRPythonVersion(const Context& ctx, std::string_view python) {
  // Accepts "Python 3.12.3" and "Python 3.11.0rc1"; refuses "Python 3.9.18" and "Python 3.13.0".
  static const RE2 kVersion(R"(^Python 3\.(10|11|12)(?:\.\d+)?(?:[A-Za-z0-9.+-]*)?$)");
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, kMaterialOCRVersionTimeout);
  materialCommand cmd{.program = std::string(python),
                      .args = {"--version"},
                      .env = Overlay(config::HelperChildEnvironment(), ProbeVariables())};
  materialCommandOutcome run = runMaterialCommand(run_ctx, cmd, kMaterialOCRVersionOutput);
  cancel();
  if (!run.status.ok()) return run.status;
  // The interpreter ends its reply with a newline, which the full match would refuse, so it is
  // trimmed first. `reply` is a view into run.output and is valid only as long as `run` is.
  const std::string_view reply = TrimSpace(run.output);
  if (run.overflow || !RE2::FullMatch(re2::StringPiece(reply.data(), reply.size()), kVersion)) {
    return Error::New("OCR Python 版本输出无效");
  }
  return Ok();
}

// Returns the first candidate that passes. With `env_only` the runtime's own interpreter is the
// sole candidate and must also pass the dependency self-test; otherwise file and version checks
// are enough.
Result<std::string> resolveMaterialOCRPython(const Context& ctx, std::string_view root, bool env_only) {
  const std::vector<std::string> candidates =
      env_only ? std::vector<std::string>{std::string(root) + "/.venv/bin/python"} : materialOCRPythonCandidates(root);
  std::optional<Error> self_test;
  for (const std::string& candidate : candidates) {
    if (auto err = ctx.Err()) return *err;
    auto python = safeMaterialOCRPython(root, candidate);
    // The reason for a refusal is dropped and the next candidate is tried. Only a failed self-test
    // is remembered, for the error after the loop.
    if (!python.ok() || !validateMaterialOCRPythonVersion(ctx, *python).ok()) continue;
    if (env_only) {
      materialOCRDependencyOutcome dep = readMaterialOCRDependencyStatus(ctx, root, *python);
      if (!dep.status.ok()) {
        self_test = dep.status.error();
        continue;
      }
    }
    return python;
  }
  // Cancellation during the last candidate looks like an ordinary refusal inside the loop.
  // Checking again here returns the context's error instead of claiming that no engine is
  // installed.
  if (auto err = ctx.Err()) return *err;
  if (env_only && self_test) return Error::Wrap("Halvane 材料识别引擎自检失败", *self_test);
  if (env_only) return Error::New("Halvane 材料识别引擎尚未安装");
  return Error::New("需要 Python 3.10-3.12 才能安装材料识别引擎");
}

// Finds the runtime's interpreter without running it. It steps from the open runtime directory to
// .venv and then bin, so the file is looked up relative to directory handles rather than by one
// long path.
Result<std::string> materialOCRStatusPython(const materialOCRDirectory& runtime) {
  materialOCRDirectory venv = VUSK_TRY(openMaterialOCRChildDirectory(runtime, ".venv", false, false));
  materialOCRDirectory bin = VUSK_TRY(openMaterialOCRChildDirectory(venv, "bin", false, false));
  struct stat seen {};
  if (::fstatat(bin.root.get(), "python", &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return Joined("OCR Python 不是安全普通文件", {fileutil::OsError("stat", "python", errno)});
  }
  if (S_ISLNK(seen.st_mode) || !S_ISREG(seen.st_mode)) return Error::New("OCR Python 不是安全普通文件");
  if (!Executable(seen)) return Error::New("OCR Python 不可执行");
  UniqueFd fd(::openat(bin.root.get(), "python", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  std::vector<Error> why;
  if (!fd.valid()) why.push_back(fileutil::OsError("open", "python", errno));
  // As in safeMaterialOCRPython, the opened file must be the regular file that was seen by name a
  // moment earlier.
  const bool same = fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && SameFile(st, seen);
  if (fd.valid() && ::close(fd.release()) != 0) why.push_back(fileutil::OsError("close", "python", errno));
  if (!same || !why.empty()) return Joined("OCR Python 身份发生变化", why);
  return runtime.path + "/.venv/bin/python";
}

std::vector<std::string> materialOCRProcessEnv(std::string_view root) {
  const std::string r(root);
  // Model and cache locations are all placed below the root: for /r, models go to /r/models and
  // the general cache to /r/ocr-cache. Overlay lets these win over values inherited from the
  // helper environment.
  return Overlay(config::HelperChildEnvironment(),
                 {"PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1", "PADDLE_OCR_BASE_DIR=" + r + "/models",
                  "PADDLE_PDX_CACHE_HOME=" + r + "/models/paddlex", "PADDLE_PDX_MODEL_SOURCE=BOS",
                  "XDG_CACHE_HOME=" + r + "/ocr-cache", "HF_HOME=" + r + "/models/huggingface"});
}

std::vector<std::string> materialOCRReadOnlyStatusEnv(std::string_view root) {
  const std::string r(root);
  // Adds a second layer for self-tests: HOME moves below the root and the package and model
  // libraries are told to stay offline. Both spellings of no_proxy are set because programs differ
  // in which one they read.
  return Overlay(materialOCRProcessEnv(root),
                 {"HOME=" + r + "/ocr-cache", "PYTHONNOUSERSITE=1", "PIP_NO_INDEX=1", "PIP_DISABLE_PIP_VERSION_CHECK=1",
                  "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK=True",
                  "NO_PROXY=*", "no_proxy=*"});
}

materialOCRDependencyOutcome readMaterialOCRDependencyStatus(const Context& ctx, std::string_view root,
                                                             std::string_view python) {
  static const selfTestKind kind{embeddedMaterialOCRDependencyProgram(), kMaterialOCRDependencyTimeout,
                                 "OCR 依赖自检输出超过安全上限", "OCR 依赖自检结果损坏",
                                 "OCR 依赖自检结果包含额外数据", "OCR 所需的 PDF 或 tesseract 组件尚未就绪"};
  using R = materialOCRStatusJSON;
  materialOCRDependencyOutcome out;
  // The key list and the field list name the same flags and must be changed together: the first
  // goes to the known-key check, while the second decides what is read and has to be true.
  out.status = RunSelfTest(ctx, root, python, kind, {"success", "pdf_ready", "tesseract_ready", "ocr_ready"},
                           out.reply,
                           {{"success", &R::success},
                            {"pdf_ready", &R::pdf_ready},
                            {"tesseract_ready", &R::tesseract_ready},
                            {"ocr_ready", &R::ocr_ready}});
  return out;
}

// Takes the same path as the dependency test with its own program and limit, but also requires the
// engine and the models to report ready.
materialOCRReadinessOutcome readMaterialOCRReadinessStatus(const Context& ctx, std::string_view root,
                                                           std::string_view python) {
  static const selfTestKind kind{embeddedMaterialOCRReadinessProgram(), kMaterialOCRReadinessTimeout,
                                 "OCR 引擎自检输出超过安全上限", "OCR 引擎自检结果损坏",
                                 "OCR 引擎自检结果包含额外数据", "OCR 引擎或模型尚未就绪"};
  using R = materialOCRReadinessJSON;
  materialOCRReadinessOutcome out;
  out.status = RunSelfTest(ctx, root, python, kind,
                           {"success", "dependencies_ready", "engine_ready", "models_ready", "ocr_ready"}, out.reply,
                           {{"success", &R::success},
                            {"dependencies_ready", &R::dependencies_ready},
                            {"engine_ready", &R::engine_ready},
                            {"models_ready", &R::models_ready},
                            {"ocr_ready", &R::ocr_ready}});
  return out;
}

// Picks the interpreter by whether the runtime's models are ready and checks only the file. No
// Python process is started here; version and dependencies are left to materialOCREngineSelfTest.
Result<materialOCREngineChoice> chooseMaterialOCREngineInterpreter(const Context& ctx, std::string_view root) {
  const bool installed = materialOCRModelsReady(root);
  // No installed runtime: Debian's own interpreter and packages, when they pass the same tests.
  const std::string candidate = installed ? std::string(root) + "/.venv/bin/python" : kMaterialOCRSystemPython;
  if (auto err = ctx.Err()) return *err;
  auto python = safeMaterialOCRPython(root, candidate);
  if (python.ok()) return materialOCREngineChoice{.python = std::move(python).value(), .installed = installed};
  return UnusableEngineInterpreter(installed);
}

Status materialOCREngineSelfTest(const Context& ctx, std::string_view root, const materialOCREngineChoice& choice) {
  if (Status version = validateMaterialOCRPythonVersion(ctx, choice.python); !version.ok()) {
    // A cancelled or expired context also makes the version check fail, so it is ruled out before
    // the interpreter is blamed.
    if (auto err = ctx.Err()) return *err;
    return UnusableEngineInterpreter(choice.installed);
  }
  // Only the status is used; the individual flags are discarded.
  Status tested = readMaterialOCRDependencyStatus(ctx, root, choice.python).status;
  if (tested.ok()) return Ok();
  if (auto err = ctx.Err()) return *err;
  // An installed runtime keeps the cause of the failed self-test in its error. For the system
  // interpreter the fixed message replaces it.
  if (choice.installed) return Error::Wrap("Halvane 材料识别引擎自检失败", std::move(tested).error());
  return Error::New(kMaterialOCRSystemEngineMissing);
}

}  // namespace vusk::desktop
