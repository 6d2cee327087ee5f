/*
 * Starts the PKULaw console as a child process and turns the JSON it prints into a
 * pkulawConsoleResult. Run checks its arguments, takes the operation lock, prepares the account's
 * session folder, starts the program with the helper flag and waits; the output then goes through
 * the parser and the sanitiser before a caller sees it. Failures come back as a result with
 * Success false and a fixed message, not as an error. The helper uses the same JSON and sanitising
 * functions, so a changed key or bound affects both processes.
 */
#include "desktop/research/pkulaw_console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "desktop/core/state_file_lock.h"
#include "desktop/research/pkulaw_console_identity.h"
#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/proc/capped_run.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxHelperOutput = 64 * 1024;

pkulawConsoleResult Failed(std::string_view message) {
  pkulawConsoleResult r;
  r.Message = std::string(message);
  return r;
}

bool MakePrivateFolder(const std::string& path) { return pkulawPrivateFolders(path).ok(); }

// A missing or null key leaves out untouched, so the caller's default stands; a value of another
// type is an error and is not converted.
Status ReadBool(const json::Value& v, const char* key, bool& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Error::New(std::string("field ") + key + " is not a bool");
  out = it->get<bool>();
  return Ok();
}

Status ReadString(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error::New(std::string("field ") + key + " is not a string");
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Status pkulawPrivateFolders(const std::string& path) {
  // Starting at index 1 steps over the root slash: for /a/b the prefixes are /a and /a/b.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = at == std::string::npos ? path : path.substr(0, at);
    // EEXIST also covers a plain file or a link at that name; for the last component the lstat
    // below sorts these out. Folders that already exist keep their mode.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::New("mkdir " + prefix + ": " + std::strerror(errno));
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::New("not a folder: " + path);
  return Ok();
}

json::Value pkulawConsoleResultJSON(const pkulawConsoleResult& r) {
  json::Value v = json::Value::object();
  v["success"] = r.Success;
  if (r.AlreadyClaimed) v["alreadyClaimed"] = true;
  if (r.NeedLogin) v["needLogin"] = true;
  if (r.AccountChanged) v["accountChanged"] = true;
  if (r.Attempted) v["attempted"] = true;
  if (!r.AccountFingerprint.empty()) v["accountFingerprint"] = r.AccountFingerprint;
  if (!r.PointsBefore.empty()) v["pointsBefore"] = r.PointsBefore;
  if (!r.PointsAfter.empty()) v["pointsAfter"] = r.PointsAfter;
  v["message"] = r.Message;
  if (!r.Nonce.empty()) v["nonce"] = r.Nonce;
  return v;
}

Result<pkulawConsoleResult> pkulawConsoleResultFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("result is not an object");
  pkulawConsoleResult r;
  VUSK_TRY(ReadBool(v, "success", r.Success));
  VUSK_TRY(ReadBool(v, "alreadyClaimed", r.AlreadyClaimed));
  VUSK_TRY(ReadBool(v, "needLogin", r.NeedLogin));
  VUSK_TRY(ReadBool(v, "accountChanged", r.AccountChanged));
  VUSK_TRY(ReadBool(v, "attempted", r.Attempted));
  VUSK_TRY(ReadString(v, "accountFingerprint", r.AccountFingerprint));
  VUSK_TRY(ReadString(v, "pointsBefore", r.PointsBefore));
  VUSK_TRY(ReadString(v, "pointsAfter", r.PointsAfter));
  VUSK_TRY(ReadString(v, "message", r.Message));
  VUSK_TRY(ReadString(v, "nonce", r.Nonce));
  return r;
}

std::string truncatePkulawConsoleText(std::string_view text, size_t max_bytes) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= max_bytes) return std::string(t);
  // t is longer than max_bytes here, so t[cut] is readable. The loop steps back over UTF-8
  // continuation bytes so that no character is split: 12 bytes cut at 7 end at 6, after two 3-byte
  // characters.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut));
}

// Runs in the helper and again in the parent, which does not rely on the child having bounded its
// output. The limits are bytes, an invalid fingerprint is dropped without failing the result, and
// the nonce stays inside the helper.
pkulawConsoleResult sanitizePkulawConsoleResult(pkulawConsoleResult r) {
  if (!validPkulawFingerprint(r.AccountFingerprint)) r.AccountFingerprint.clear();
  r.Message = truncatePkulawConsoleText(r.Message, 240);
  r.PointsBefore = truncatePkulawConsoleText(r.PointsBefore, 32);
  r.PointsAfter = truncatePkulawConsoleText(r.PointsAfter, 32);
  if (r.Message.empty()) r.Message = "北大法宝未返回领取结果";
  r.Nonce.clear();
  return r;
}

PkulawConsolePaths pkulawConsolePaths(const std::string& support_dir, const std::string& user_key) {
  PkulawConsolePaths p;
  const std::string base = support_dir.empty() ? "." : support_dir;
  p.profileRoot = base + "/pkulaw-console-profile";
  p.lock = p.profileRoot + ".operation.lock";
  p.profile = p.profileRoot + "/" + user_key;
  return p;
}

processPkulawConsoleRunner::processPkulawConsoleRunner(std::string support_dir,
                                                       std::string executable)
    : support_dir_(std::move(support_dir)), executable_(std::move(executable)) {}

pkulawConsoleResult processPkulawConsoleRunner::Run(const Context& ctx, const std::string& user_key,
                                                    bool visible, const std::string& expected) {
  if (!expected.empty() && !validPkulawFingerprint(expected))
    return Failed("北大法宝账号绑定信息无效，请重新授权");
  std::string exe = executable_;
  if (exe.empty()) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Failed("无法启动北大法宝内置控制台");
    // readlink adds no terminating NUL, so the length comes from n.
    exe.assign(buf, static_cast<size_t>(n));
  }
  // The user key names a folder: only the 32 hex digits the manager derives are accepted.
  if (user_key.size() != 32 ||
      user_key.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Failed("无法创建北大法宝控制台会话目录");
  }
  // The key holds no slash or dot at this point, so the profile is a direct child of profileRoot.
  const PkulawConsolePaths paths = pkulawConsolePaths(support_dir_, user_key);
  const std::string parent = support_dir_.empty() ? "." : support_dir_;
  // The lock file lies in this folder, so it comes first; the session folders wait until the lock
  // is held.
  if (!MakePrivateFolder(parent)) return Failed("无法创建北大法宝控制台会话目录");
  auto lock = openPkulawLockFile(paths.lock);
  if (!lock.ok()) return Failed(kPkulawConsoleBusy);
  if (::fchmod(lock->get(), 0600) != 0) return Failed("无法保护北大法宝控制台互斥状态");
  if (!lockPkulawStateFile(lock->get()).ok()) return Failed(kPkulawConsoleBusy);
  // Declared after lock, so it runs first on the returns below and moves the descriptor out of it.
  // The lock is thus held until the helper has ended and its output is parsed.
  struct Unlock {
    fileutil::UniqueFd* fd;
    ~Unlock() { releasePkulawStateLock(std::move(*fd)); }
  } unlock{&*lock};
  if (!MakePrivateFolder(paths.profileRoot) || !MakePrivateFolder(paths.profile)) {
    return Failed("无法创建北大法宝控制台会话目录");
  }
  // mkdir leaves the mode of an existing folder alone, so 0700 is set again here.
  if (::chmod(paths.profileRoot.c_str(), 0700) != 0 || ::chmod(paths.profile.c_str(), 0700) != 0) {
    return Failed("无法保护北大法宝控制台会话目录");
  }
  std::vector<std::string> args{std::string(kPkulawConsoleHelperFlag),
                                "--profile=" + paths.profile};
  if (visible) args.push_back("--visible");
  if (!expected.empty()) args.push_back("--expected=" + expected);
  proc::CappedRunOptions opts;
  opts.ctx = ctx;
  // The context decides how long the console may stay open.
  opts.timeout = std::chrono::hours(24 * 365);
  opts.max_output = kMaxHelperOutput;
  // No stored key or token reaches the web page's process.
  opts.env = config::ChildEnvironment();
  auto run = proc::RunCapped(exe, args, opts);
  // A non-zero exit or truncated output discards what was printed, even if it would parse. The
  // deadline is looked at only in this branch, so a run that ended well keeps its result.
  if (!run.ok() || run->cancelled || run->timed_out || !run->status.Success() ||
      run->out.truncated) {
    if (auto err = ctx.Err(); err && err->Has(kDeadlineCode))
      return Failed("北大法宝控制台操作超时，请稍后重试");
    return Failed(kPkulawConsoleStartFailed);
  }
  auto value = json::ParsePeer(TrimSpace(run->out.text), kMaxHelperOutput);
  if (!value.ok()) return Failed("北大法宝控制台返回了无法识别的结果");
  auto result = pkulawConsoleResultFromJSON(*value);
  if (!result.ok()) return Failed("北大法宝控制台返回了无法识别的结果");
  return sanitizePkulawConsoleResult(std::move(*result));
}

}  // namespace vusk::desktop
