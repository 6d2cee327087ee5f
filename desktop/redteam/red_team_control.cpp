/*
 * Decides whether the installed policy permits a run and, when it does not, builds the refusal the
 * lawyer reads. ResolveRedTeamControl goes through its checks in a fixed order and returns at the
 * first one that fails, so a reason also says that the earlier checks passed. RedTeamStartRefusal
 * is the later question for an already bound run: whether its allocation still has room. Both open
 * the ledger through OpenRedTeamControlLedger, and the reason strings they produce are the keys of
 * the one text table here.
 */
#include "desktop/redteam/red_team_control.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>

#include "internal/base/format.h"
#include "internal/config/paths.h"
#include "internal/fileutil/read.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {
namespace {

// What the lawyer reads for each refusal. The policy sentence stands only where the policy itself
// does not verify; every other refusal names what stopped the run.
const std::map<std::string, std::string, std::less<>>& RefusalTexts() {
  // Built once, on first use, and shared afterwards. The keys are the reason codes used in the
  // rest of the file, so a new reason needs an entry here, or RedTeamControlRefused falls back to
  // the general error without attaching the reason. {0} and {1} are positions in the argument list
  // given with the refusal.
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"no_key", "本程序版本未启用红队演练（没有配置红队策略的校验密钥）"},
      {"no_policy", "尚未安装管理员签发的红队策略"},
      {"unverifiable", "策略签名无法验证：" + std::string(redteam::kControlUnavailableText)},
      {"empty", "红队策略文件是空的，请安装管理员签发的完整文件"},
      {"not_a_file", "红队策略文件不是普通文件（是链接、文件夹或设备），程序不读取它；请把管理员签发的文件本身复制到这里"},
      {"damaged", "红队策略文件已损坏或不完整，请重新复制管理员签发的文件"},
      {"other_key", "红队策略的签名与本程序版本的校验密钥不符：它由另一把密钥签发，或签发后被改动过，请联系管理员"},
      {"invalid", "红队策略内容未通过校验：" + std::string(redteam::kControlUnavailableText)},
      {"not_yet_valid", "红队策略自 {0} 起生效，届时即可开始运行"},
      {"expired", "红队策略已于 {0} 过期，请联系管理员签发新的策略"},
      {"other_build", "红队策略不是为本程序版本签发的，请联系管理员重新签发"},
      {"rollback", "红队策略的修订 {0} 不高于这台电脑上已使用过的修订 {1}：请安装管理员最新签发的策略，或请管理员以高于 {1} 的修订重新签发"},
      {"not_authorized", "当前账号或模型服务不在红队策略的授权范围内"},
      {"redaction_off", "红队策略只允许发送脱敏材料，请先开启本案的程序化脱敏"},
      {"route_unknown", "模型服务的网络路线无法确定，红队策略不允许发送"},
      {"ledger_unavailable", "红队费用台账无法读取，暂不能运行"},
      {"operator_stop", "管理员已停用红队策略"},
      {"cost_exceeded", "本次分配的费用上限已用尽，请联系管理员签发新的分配"},
      {"request_limit_exceeded", "单次请求的用量超过策略上限（输入或输出词元、单次费用），本次分配已停止，请联系管理员签发新的分配"},
      {"budget_exhausted", "本次分配的费用上限已用尽，请联系管理员签发新的分配"},
      {"cost_unknown", "模型服务没有报告用量，费用无法确认，本次分配已停止，请联系管理员"},
      {"latency_or_interrupted", "延迟超出策略上限，本次分配已停止，请联系管理员签发新的分配"},
      {"failure_threshold", "失败的运行次数已达策略上限，本次分配已停止，请联系管理员签发新的分配"},
      {"clock_changed", "系统时间被调回，本次分配已停止，请联系管理员签发新的分配"},
      {"attempts_exhausted", "本次分配的运行次数已用尽，请联系管理员签发新的分配"},
      {"busy", "本次分配允许同时进行的红队运行已满，请稍后再试"},
  };
  return kTexts;
}

// Why a policy file that was read did not verify.
Error Unverified(const Error& err, const std::string& bytes_path, const RedTeamControlSettings& settings) {
  // Faults of the file as a whole come first. kNone means that the error was not one of these, and
  // the search goes on to the field that was refused.
  switch (redteam::RefusedControlFile(err)) {
    case redteam::ControlFileFault::kEmpty: return RedTeamControlRefused("empty");
    case redteam::ControlFileFault::kDamaged: return RedTeamControlRefused("damaged");
    case redteam::ControlFileFault::kSignature: return RedTeamControlRefused("other_key");
    case redteam::ControlFileFault::kNone: break;
  }
  const redteam::ControlFieldDetail field = redteam::RefusedControlField(err);
  // With neither a file fault nor a field named, nothing more exact can be said than that
  // verification failed.
  if (field.Field.empty()) return RedTeamControlRefused("unverifiable");
  if (field.Field == "notBefore" || field.Field == "expiresAt") {
    // The window's own fault: its dates are the signed file's, read again for the sentence.
    auto bytes = fileutil::ReadRegularFile(bytes_path, {.max_bytes = redteam::kMaxControlFileBytes, .follow_links = false});
    auto signed_window = bytes.ok() ? redteam::SignedControlWindow(*bytes, settings.VerificationKey)
                                    : Result<std::pair<SystemTime, SystemTime>>(bytes.error());
    // The two window faults are told apart by the exact wording of Why, so these literals must
    // stay equal to the text the domain code produces. If the wording differs, or the second read
    // fails, the refusal becomes the broader "invalid" without a date.
    if (signed_window.ok() && field.Why == "尚未到生效时间") return RedTeamControlRefused("not_yet_valid", {RedTeamLocalMinute(signed_window->first)});
    if (signed_window.ok() && field.Why == "已过期") return RedTeamControlRefused("expired", {RedTeamLocalMinute(signed_window->second)});
  }
  return RedTeamControlRefused("invalid");
}

}  // namespace

std::string RedTeamLocalMinute(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // When the time cannot be converted to local time, the RFC 3339 form is returned, so the
  // sentence still carries a time.
  if (::localtime_r(&secs, &tm) == nullptr) return FormatRFC3339Nano(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The text is looked up and copied before `reason` is moved into the detail. With "rollback" and
// the arguments "3" and "5", {0} becomes 3 and both places of {1} become 5. A placeholder without
// an argument stays in the text as written.
Error RedTeamControlRefused(std::string reason, const std::vector<std::string>& args) {
  auto it = RefusalTexts().find(reason);
  if (it == RefusalTexts().end()) return redteam::ErrControlUnavailable();
  std::string text = it->second;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string mark = "{" + std::to_string(i) + "}";
    // The search resumes after the inserted value, so an argument that itself contains the mark is
    // not expanded again and the loop ends.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + args[i].size())) {
      text.replace(at, mark.size(), args[i]);
    }
  }
  return Error::New(std::move(text), std::string(redteam::kControlUnavailableCode))
      .WithDetail(std::make_shared<RedTeamControlRefusal>(std::move(reason)));
}

std::string RedTeamControlRefusalReason(const Error& err) {
  const auto* d = err.Find<RedTeamControlRefusal>();
  return d ? d->Reason : std::string();
}

// budget_exhausted, attempts_exhausted and busy are left out on purpose of meaning:
// RedTeamStartRefusal works them out from the counters and they are not stored as a halt reason by
// this code.
bool RedTeamControlHalt(std::string_view reason) {
  return reason == "operator_stop" || reason == "cost_exceeded" || reason == "request_limit_exceeded" ||
         reason == "cost_unknown" ||
         reason == "latency_or_interrupted" || reason == "failure_threshold" || reason == "clock_changed";
}

RedTeamControlSettings RedTeamControlSettings::FromBuild() {
  return {.ConfigDir = std::filesystem::path(config::UserConfigPath()).parent_path().string(),
          .VerificationKey = std::string(redteam::ControlVerificationKey()),
          .ExpectedSourceCommit = std::string(redteam::ExpectedSourceCommit())};
}

Result<redteam::ControlLedger> OpenRedTeamControlLedger(const RedTeamControlSettings& settings) {
  // An empty directory would make the joined path relative, and the ledger would be looked for in
  // the current working directory.
  if (settings.ConfigDir.empty()) return redteam::ErrControlUnavailable();
  return redteam::OpenControlLedger(
      (std::filesystem::path(settings.ConfigDir) / redteam::kControlLedgerFileName).string());
}

// The checks run from the program's own settings, through the file and the ledger, to the route
// and the account. The ledger comes after the signature and the source commit, so a policy that
// fails either of those is not recorded there.
Result<redteam::ControlBinding> ResolveRedTeamControl(const RedTeamControlSettings& settings,
                                                      const redTeamAccessLease& lease,
                                                      const RedTeamResolvedEndpoint& endpoint,
                                                      const RedTeamRouteDisclosure& route, bool redaction_enabled,
                                                      SystemTime now) {
  if (settings.VerificationKey.empty() || settings.ExpectedSourceCommit.empty()) return RedTeamControlRefused("no_key");
  if (settings.ConfigDir.empty()) return RedTeamControlRefused("no_policy");
  const auto path = std::filesystem::path(settings.ConfigDir) / redteam::kControlFileName;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is reported as not_a_file even when its
  // target is a good policy. A status that cannot be determined counts as not existing and gives
  // no_policy.
  const auto kind = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(kind)) return RedTeamControlRefused("no_policy");
  // Only the file itself is read, never through a link.
  if (!std::filesystem::is_regular_file(kind)) return RedTeamControlRefused("not_a_file");
  auto verified = redteam::LoadControl(path.string(), settings.VerificationKey, now);
  if (!verified.ok()) return Unverified(verified.error(), path.string(), settings);
  if (verified->Manifest.SourceCommit != settings.ExpectedSourceCommit) return RedTeamControlRefused("other_build");
  auto ledger = OpenRedTeamControlLedger(settings);
  if (!ledger.ok()) return RedTeamControlRefused("ledger_unavailable");
  // When the ledger does not accept the manifest, its head supplies the second number of the
  // message: a file at revision 4 against a head at 6 fills in 4 and 6. Without a readable head
  // there is nothing to compare with, and the ledger is named instead.
  if (!ledger->ObserveManifest(verified->ManifestSHA256, verified->Manifest).ok()) {
    auto head = ledger->PolicyHead();
    if (!head.ok() || !*head) return RedTeamControlRefused("ledger_unavailable");
    return RedTeamControlRefused("rollback", {std::to_string(verified->Manifest.Revision), std::to_string((*head)->Revision)});
  }
  // The account and route are not bound yet, so this first ledger check gets a binding with just
  // the manifest and its digest filled in.
  redteam::ControlBinding manifest_only;
  manifest_only.Manifest = verified->Manifest;
  manifest_only.ManifestSHA256 = verified->ManifestSHA256;
  if (!ledger->Check(manifest_only, now).ok()) {
    auto allocation = ledger->Allocation(verified->Manifest.AllocationID);
    // A stored reason is passed on only when it is a known halt; otherwise the refusal names the
    // ledger.
    if (allocation.ok() && *allocation && (*allocation)->Halted && RedTeamControlHalt((*allocation)->Reason)) {
      return RedTeamControlRefused((*allocation)->Reason);
    }
    return RedTeamControlRefused("ledger_unavailable");
  }
  // Redaction and route are tested before BindControl, which receives the same two flags, so that
  // these cases get their own sentences and not the general not_authorized.
  if (!redaction_enabled) return RedTeamControlRefused("redaction_off");
  if (route.DynamicUnknown) return RedTeamControlRefused("route_unknown");
  const std::string participant = redteam::SHA256Text(lease.Access.AccountKey);
  auto binding = redteam::BindControl(verified->Manifest, verified->ManifestSHA256, participant, endpoint.Kind,
                                      endpoint.Model, endpoint.Fingerprint, route.Fingerprint, route.DynamicUnknown,
                                      redaction_enabled);
  // BindControl's error is reduced to two reasons: a disabled manifest means the administrator
  // stopped it, and an enabled one that does not bind means the account or route is not covered.
  if (!binding.ok()) return RedTeamControlRefused(verified->Manifest.Enabled ? "not_authorized" : "operator_stop");
  if (binding->Policy.Gateway || endpoint.VUSKGateway) return RedTeamControlRefused("not_authorized");
  return std::move(*binding);
}

// The order decides which reason is shown when several apply. A full set of concurrent runs comes
// last because waiting can clear it, while the texts for used-up attempts and budget ask for a new
// allocation.
std::string RedTeamStartRefusal(const RedTeamControlSettings& settings, const redteam::ControlBinding& binding) {
  const redteam::ControlManifest& m = binding.Manifest;
  auto ledger = OpenRedTeamControlLedger(settings);
  if (!ledger.ok()) return "ledger_unavailable";
  auto allocation = ledger->Allocation(m.AllocationID);
  auto open = ledger->OpenAttempts(m.AllocationID);
  if (!allocation.ok() || !open.ok()) return "ledger_unavailable";
  // No allocation row in the ledger means that nothing is recorded against this allocation, so the
  // counters below have nothing to limit.
  if (!*allocation) return "";
  const redteam::ControlAllocation& a = **allocation;
  if (a.Halted) return RedTeamControlHalt(a.Reason) ? a.Reason : "ledger_unavailable";
  if (a.Attempts >= m.MaxAttempts) return "attempts_exhausted";
  // A run must fit at its highest cost, not at its expected one. With a total of 1000 and 200 per
  // run, 800 already reserved still leaves room for one more, and 801 does not.
  if (a.ReservedMinor > m.TotalCostMinor - m.MaxRunCostMinor) return "budget_exhausted";
  if (*open >= m.MaxConcurrent) return "busy";
  return "";
}

}  // namespace vusk::desktop
