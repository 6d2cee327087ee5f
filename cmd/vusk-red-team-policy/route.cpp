#include "cmd/vusk-red-team-policy/route.h"

#include <cstdio>

#include "desktop/account/auth_session.h"
#include "desktop/redteam/red_team_runner.h"
#include "internal/config/paths.h"
#include "internal/redteam/control.h"
#include "internal/redteam/domain.h"

namespace vusk::redteampolicy {
namespace {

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

int PrintRoute(const std::string& user_id, const std::string& case_root) {
  if (!Digits(user_id)) return Fail("用户编号应为身份服务中该律师账号的数字编号");
  auto me = desktop::nativeAuthMeEndpoint();
  auto origin = me.ok() ? desktop::authServiceOrigin(*me) : Result<std::string>(me.error());
  if (!origin.ok()) return Fail("身份服务地址无效：" + origin.error().Text());
  // The program keys every account's records on this, and the policy names its digest.
  const std::string account = desktop::accountStorageKeyForScope(*origin + "|user:" + user_id);
  const std::string root = case_root.empty() ? config::userHomeDir() : case_root;
  auto route = desktop::ResolveRedTeamRouteForRoot(root, "");
  if (!route.ok()) return Fail("无法确定模型服务的路线：" + route.error().Text());
  const desktop::RedTeamResolvedEndpoint& e = route->Endpoint;
  const desktop::RedTeamRouteDisclosure& r = route->Route;
  std::printf("身份服务：%s\n", origin->c_str());
  std::printf("participantHashes 中的一项（用户 %s）：%s\n", user_id.c_str(), redteam::SHA256Text(account).c_str());
  std::printf("policies[].providerKind：%s\n", e.Kind.c_str());
  std::printf("policies[].model：%s\n", e.Model.c_str());
  std::printf("policies[].endpointSha256：%s（%s%s）\n", e.Fingerprint.c_str(), e.Origin.c_str(), e.Path.c_str());
  const std::string via = r.Decision == "proxy" ? "经代理 " + r.ProxyOrigin : "直连";
  std::printf("policies[].routeSha256：%s（%s）\n", r.Fingerprint.c_str(), via.c_str());
  std::printf("sourceCommit：%s\n", OrUnset(redteam::ExpectedSourceCommit()).c_str());
  std::printf("本程序版本的校验公钥：%s\n", OrUnset(redteam::ControlVerificationKey()).c_str());
  if (r.DynamicUnknown) {
    std::fputs("注意：网络代理由自动配置决定，路线无法事先确定，程序会拒绝红队运行\n", stderr);
  }
  if (e.VUSKGateway) std::fputs("注意：该模型服务经由厂商网关，红队策略不允许使用\n", stderr);
  return 0;
}

}  // namespace vusk::redteampolicy
