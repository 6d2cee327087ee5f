/*
 * Prints the values a policy manifest needs for one account, one per line on standard output,
 * while reasons and cautions go to standard error. PrintRoute works in stages: it checks the user
 * number, derives the account key from the identity service's origin, asks SeenPolicyHead for the
 * highest revision, then resolves the model route. The first stage that fails ends the run with 1,
 * and lines printed before it stay printed. SeenPolicyHead can also be called alone and tells
 * "nothing seen" apart from "could not be read".
 */
#include "cmd/vusk-red-team-policy/route.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "desktop/account/auth_session.h"
#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_runner.h"
#include "internal/config/paths.h"
#include "internal/redteam/control.h"
#include "internal/redteam/domain.h"

namespace vusk::redteampolicy {
namespace {

// Accepts 1 to 18 digits without a leading zero. The text itself goes into the hashed key, so
// "007" would give another hash than "7"; it is refused, as is "0".
bool Digits(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

std::string OrUnset(std::string_view v) { return v.empty() ? "（本构建未配置）" : std::string(v); }

}  // namespace

Result<std::optional<redteam::ControlPolicyHead>> SeenPolicyHead() {
  const desktop::RedTeamControlSettings settings = desktop::RedTeamControlSettings::FromBuild();
  // No configuration folder means no place for a ledger, which counts as no policy seen.
  if (settings.ConfigDir.empty()) return std::optional<redteam::ControlPolicyHead>{};
  const auto path = std::filesystem::path(settings.ConfigDir) / redteam::kControlLedgerFileName;
  struct stat st {};
  // Looked at, never made: a machine where the program never ran has seen no policy.
  if (::lstat(path.c_str(), &st) != 0) return std::optional<redteam::ControlPolicyHead>{};
  auto ledger = desktop::OpenRedTeamControlLedger(settings);
  // A ledger that exists but cannot be read is an error, not "none": the caller would otherwise
  // announce that revision 1 will do.
  if (!ledger.ok()) return Error::New("程序的红队费用台账（" + path.string() + "）无法读取");
  auto head = ledger->PolicyHead();
  if (!head.ok()) return Error::New("程序的红队费用台账（" + path.string() + "）无法读取");
  return *head;
}

int PrintRoute(const std::string& user_id, const std::string& case_root) {
  if (!Digits(user_id)) return Fail("用户编号应为身份服务中该律师账号的数字编号");
  auto me = desktop::nativeAuthMeEndpoint();
  // An endpoint error is carried into `origin`, so one check below covers both steps.
  auto origin = me.ok() ? desktop::authServiceOrigin(*me) : Result<std::string>(me.error());
  if (!origin.ok()) return Fail("身份服务地址无效：" + origin.error().Text());
  // The program keys every account's records on this, and the policy names its digest.
  const std::string account = desktop::accountStorageKeyForScope(*origin + "|user:" + user_id);
  std::printf("身份服务：%s\n", origin->c_str());
  // For number 42 the hashed scope ends in "|user:42" after the origin, so the same number at
  // another identity service gives a different hash.
  std::printf("participantHashes 中的一项（用户 %s）：%s\n", user_id.c_str(), redteam::SHA256Text(account).c_str());
  // The lowest revision a new manifest may carry here: a key rotation does not reset it.
  auto head = SeenPolicyHead();
  if (!head.ok()) return Fail(head.error().Text());
  if (*head) {
    std::printf("revision：应大于 %llu（这台电脑上的程序已见过的最高修订；不大于它的策略会被当作旧策略拒绝）\n",
                static_cast<unsigned long long>((*head)->Revision));
  } else {
    std::printf("revision：这台电脑上的程序尚未见过红队策略，从 1 起即可\n");
  }
  const std::string root = case_root.empty() ? config::userHomeDir() : case_root;
  auto route = desktop::ResolveRedTeamRouteForRoot(root, "");
  if (!route.ok()) return Fail("无法确定模型服务的路线：" + route.error().Text());
  const desktop::RedTeamResolvedEndpoint& e = route->Endpoint;
  const desktop::RedTeamRouteDisclosure& r = route->Route;
  std::printf("policies[].providerKind：%s\n", e.Kind.c_str());
  std::printf("policies[].model：%s\n", e.Model.c_str());
  std::printf("policies[].endpointSha256：%s（%s%s）\n", e.Fingerprint.c_str(), e.Origin.c_str(), e.Path.c_str());
  const std::string via = r.Decision == "proxy" ? "经代理 " + r.ProxyOrigin : "直连";
  std::printf("policies[].routeSha256：%s（%s）\n", r.Fingerprint.c_str(), via.c_str());
  std::printf("sourceCommit：%s\n", OrUnset(redteam::ExpectedSourceCommit()).c_str());
  std::printf("本程序版本的校验公钥：%s\n", OrUnset(redteam::ControlVerificationKey()).c_str());
  // Either setting missing is enough for the note. This and the two notes after it leave the exit
  // status at 0, as the values above were still found.
  if (redteam::ExpectedSourceCommit().empty() || redteam::ControlVerificationKey().empty()) {
    std::fputs("注意：本构建没有配置红队策略的源提交和校验公钥，这样构建的程序拒绝一切红队运行\n", stderr);
  }
  if (r.DynamicUnknown) {
    std::fputs("注意：网络代理由自动配置决定，路线无法事先确定，程序会拒绝红队运行\n", stderr);
  }
  if (e.VUSKGateway) std::fputs("注意：该模型服务经由厂商网关，红队策略不允许使用\n", stderr);
  return 0;
}

}  // namespace vusk::redteampolicy
