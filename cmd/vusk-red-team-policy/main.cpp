// The administrator's tool for a red-team control policy, with the program's own rules and the
// build settings of the program it is installed beside (it links the same ones):
//
//   vusk-red-team-policy route 用户编号 [案件文件夹]   what the manifest needs for this lawyer
//   vusk-red-team-policy check manifest.json [--after 修订]   before signing
//   vusk-red-team-policy verify red-team-control.json <public key, 64 hex digits>   after
//
// `route`, run as the lawyer on her machine, prints the participant hash of her account, the
// endpoint and route digests of her configured model, computed as the program computes them, and
// the highest revision her program has seen. `check` refuses a manifest the program would refuse
// and names the field: a source commit other than this build's, a route through a gateway, a
// revision not above the one `route` printed (`--after`) or this machine's program has seen; a
// `notBefore` still to come is checked as of that time. `verify` also refuses a key other than
// this build's and tells a damaged file from a signature that does not hold.
// scripts/issue-red-team-policy runs check and verify, so nothing the program would refuse is signed.
//
// Exit status 0 when the program would accept it, 1 with the reason on standard error, 2 for a
// wrong call.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cmd/vusk-red-team-policy/route.h"
#include "internal/fileutil/read.h"
#include "internal/redteam/control.h"
#include "internal/redteam/domain.h"

namespace {

using vusk::redteam::ControlFieldDetail;

int Usage() {
  std::fputs("用法：vusk-red-team-policy route 用户编号 [案件文件夹]\n"
             "      vusk-red-team-policy check 清单.json [--after 修订]\n"
             "      vusk-red-team-policy verify red-team-control.json 公钥（64 位十六进制）\n",
             stderr);
  return 2;
}

int Refused(const std::string& what, const vusk::Error& err) {
  const ControlFieldDetail field = vusk::redteam::RefusedControlField(err);
  std::string line = what + "：";
  if (field.Field.empty()) {
    line += field.Why.empty() ? err.Text() : field.Why;
  } else {
    line += "字段 " + field.Field + (field.Why.empty() ? " 不符合要求" : " " + field.Why);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// When the manifest's rules are judged: now, or its notBefore when that is still to come (the
// administrator signs next month's allocation ahead of time).
std::chrono::system_clock::time_point CheckedAt(std::string_view manifest_bytes,
                                                std::chrono::system_clock::time_point now) {
  auto v = vusk::redteam::StrictControlJSON(manifest_bytes);
  if (!v.ok()) return now;
  auto m = vusk::redteam::ControlManifestFromJSON(*v);
  return m.ok() && m->NotBefore > now ? m->NotBefore : now;
}

void NoteLater(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  if (at <= now) return;
  std::printf("清单自 %s 起生效，此前程序会提示红队策略不在有效期内\n", vusk::FormatRFC3339Nano(at, 480).c_str());
}

// A build without the two settings refuses every run: signing for it helps no one, but the
// policy may be for another build, so it is said, not refused.
void NoteUnkeyedBuild() {
  if (!vusk::redteam::ExpectedSourceCommit().empty() && !vusk::redteam::ControlVerificationKey().empty()) return;
  std::fputs("注意：本构建没有配置红队策略的源提交和校验公钥（VUSK_RED_TEAM_SOURCE_COMMIT、"
             "VUSK_RED_TEAM_CONTROL_KEY），无法核对清单是否为它签发；这样构建的程序拒绝一切红队运行\n",
             stderr);
}

// A revision the program on the lawyer's machine would refuse as older than one it has seen: the
// highest `route` printed there (`after`), and the one this machine's program has seen.
std::optional<std::string> OlderThanSeen(uint64_t revision, std::string_view manifest_sha256,
                                         std::optional<uint64_t> after) {
  auto head = vusk::redteampolicy::SeenPolicyHead();
  if (!head.ok()) return head.error().Text();
  uint64_t seen = 0;
  bool refused = false;
  if (after && revision <= *after) {
    seen = *after;
    refused = true;
  }
  if (*head && !(*head)->FollowsHead(revision, manifest_sha256) && (*head)->Revision >= seen) {
    seen = (*head)->Revision;
    refused = true;
  }
  if (!refused) return std::nullopt;
  return "字段 revision 应大于 " + std::to_string(seen) + "：律师电脑上的程序已见过修订 " + std::to_string(seen) +
         " 的策略，不大于它的修订会被当作旧策略拒绝";
}

int Check(const std::string& bytes, std::optional<uint64_t> after) {
  const auto now = std::chrono::system_clock::now();
  const auto at = CheckedAt(bytes, now);
  auto manifest = vusk::redteam::CheckControlManifest(bytes, at);
  if (!manifest.ok()) return Refused("程序不会接受这份清单", manifest.error());
  const std::string_view commit = vusk::redteam::ExpectedSourceCommit();
  if (!commit.empty() && manifest->SourceCommit != commit) {
    std::fprintf(stderr, "程序不会接受这份清单：字段 sourceCommit 应为本程序版本的源提交 %.*s\n",
                 static_cast<int>(commit.size()), commit.data());
    return 1;
  }
  if (auto older = OlderThanSeen(manifest->Revision, vusk::redteam::SHA256Text(bytes), after)) {
    std::fprintf(stderr, "程序不会接受这份清单：%s\n", older->c_str());
    return 1;
  }
  NoteUnkeyedBuild();
  std::printf("清单符合程序的规则（分配 %s，修订 %llu）\n", manifest->AllocationID.c_str(),
              static_cast<unsigned long long>(manifest->Revision));
  NoteLater(at, now);
  return 0;
}

int Verify(const std::string& bytes, const std::string& key) {
  if (key.size() != 64 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    std::fputs("公钥应为 64 位十六进制\n", stderr);
    return 2;
  }
  const std::string_view built = vusk::redteam::ControlVerificationKey();
  if (!built.empty() && key != built) {
    std::fprintf(stderr, "程序不会接受这个文件：签名所用私钥的公钥 %s 不是本程序版本的校验公钥 %.*s\n", key.c_str(),
                 static_cast<int>(built.size()), built.data());
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  auto window = vusk::redteam::SignedControlWindow(bytes, key);
  const auto at = window.ok() && window->first > now ? window->first : now;
  auto verified = vusk::redteam::VerifyControl(bytes, key, at);
  if (!verified.ok()) {
    using vusk::redteam::ControlFileFault;
    switch (vusk::redteam::RefusedControlFile(verified.error())) {
      case ControlFileFault::kEmpty:
        std::fputs("程序不会接受这个文件：文件是空的\n", stderr);
        return 1;
      case ControlFileFault::kDamaged:
        std::fputs("程序不会接受这个文件：文件已损坏或不完整（不是完整的签名策略文件），请重新复制或重新签发\n", stderr);
        return 1;
      case ControlFileFault::kSignature:
        std::fputs("程序不会接受这个文件：签名无法用这把公钥验证，文件由另一把私钥签发，或签发后内容被改动过\n", stderr);
        return 1;
      case ControlFileFault::kNone:
        break;
    }
    return Refused("程序不会接受这个文件", verified.error());
  }
  if (auto older = OlderThanSeen(verified->Manifest.Revision, verified->ManifestSHA256, std::nullopt)) {
    std::fprintf(stderr, "程序不会接受这个文件：%s\n", older->c_str());
    return 1;
  }
  std::printf("签名与清单均可通过程序的校验（清单摘要 %s）\n", verified->ManifestSHA256.c_str());
  return 0;
}

// "--after N" of `check`: N a revision, 0 or more.
std::optional<uint64_t> AfterRevision(const char* flag, const char* value, bool& bad) {
  bad = std::string_view(flag) != "--after";
  const std::string v = value;
  if (bad || v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
    bad = true;
    return std::nullopt;
  }
  return std::stoull(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "route") {
    if (argc > 4) return Usage();
    return vusk::redteampolicy::PrintRoute(argv[2], argc == 4 ? argv[3] : "");
  }
  if ((mode == "check" && argc != 3 && argc != 5) || (mode == "verify" && argc != 4) ||
      (mode != "check" && mode != "verify")) {
    return Usage();
  }
  std::optional<uint64_t> after;
  if (mode == "check" && argc == 5) {
    bool bad = false;
    after = AfterRevision(argv[3], argv[4], bad);
    if (bad) return Usage();
  }
  auto bytes = vusk::fileutil::ReadRegularFile(
      argv[2], {.max_bytes = vusk::redteam::kMaxControlFileBytes, .follow_links = false});
  if (!bytes.ok()) {
    std::fprintf(stderr, "无法读取 %s：%s\n", argv[2], bytes.error().Text().c_str());
    return 1;
  }
  return mode == "check" ? Check(*bytes, after) : Verify(*bytes, argv[3]);
}
