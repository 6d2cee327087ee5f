// The administrator's tool for a red-team control policy, with the program's own rules and the
// build settings of the program it is installed beside (it links the same ones):
//
//   vusk-red-team-policy route 用户编号 [案件文件夹]   what the manifest needs for this lawyer
//   vusk-red-team-policy check manifest.json          before signing
//   vusk-red-team-policy verify red-team-control.json <public key, 64 hex digits>   after
//
// `route`, run as the lawyer on her machine, prints the participant hash of her account and the
// endpoint and route digests of her configured model, computed as the program computes them.
// `check` refuses a manifest the program would refuse, a source commit other than this build's
// among them, and names the field; a `notBefore` still to come is checked as of that time.
// `verify` also refuses a key other than this build's. scripts/issue-red-team-policy runs check
// and verify, so nothing the program would refuse is signed.
//
// Exit status 0 when the program would accept it, 1 with the reason on standard error, 2 for a
// wrong call.
#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/vusk-red-team-policy/route.h"
#include "internal/fileutil/read.h"
#include "internal/redteam/control.h"

namespace {

using vusk::redteam::ControlFieldDetail;

int Usage() {
  std::fputs("用法：vusk-red-team-policy route 用户编号 [案件文件夹]\n"
             "      vusk-red-team-policy check 清单.json\n"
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

int Check(const std::string& bytes) {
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
  NoteUnkeyedBuild();
  std::printf("清单符合程序的规则（分配 %s，修订 %llu）\n", manifest->AllocationID.c_str(),
              static_cast<unsigned long long>(manifest->Revision));
  NoteLater(at, now);
  return 0;
}

int Verify(const std::string& bytes, const std::string& key) {
  const std::string_view built = vusk::redteam::ControlVerificationKey();
  if (!built.empty() && key != built) {
    std::fprintf(stderr, "程序不会接受这个文件：签名所用私钥的公钥 %s 不是本程序版本的校验公钥 %.*s\n", key.c_str(),
                 static_cast<int>(built.size()), built.data());
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  auto not_before = vusk::redteam::SignedControlNotBefore(bytes, key);
  const auto at = not_before.ok() && *not_before > now ? *not_before : now;
  auto verified = vusk::redteam::VerifyControl(bytes, key, at);
  if (!verified.ok()) {
    const ControlFieldDetail field = vusk::redteam::RefusedControlField(verified.error());
    if (field.Field.empty() || field.Field == "payload" || field.Field == "signature") {
      std::fputs("程序不会接受这个文件：签名无法用这把公钥验证，或文件不是签发的格式\n", stderr);
      return 1;
    }
    return Refused("程序不会接受这个文件", verified.error());
  }
  std::printf("签名与清单均可通过程序的校验（清单摘要 %s）\n", verified->ManifestSHA256.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "route") {
    if (argc > 4) return Usage();
    return vusk::redteampolicy::PrintRoute(argv[2], argc == 4 ? argv[3] : "");
  }
  if ((mode == "check" && argc != 3) || (mode == "verify" && argc != 4) || (mode != "check" && mode != "verify")) {
    return Usage();
  }
  auto bytes = vusk::fileutil::ReadRegularFile(
      argv[2], {.max_bytes = vusk::redteam::kMaxControlFileBytes, .follow_links = false});
  if (!bytes.ok()) {
    std::fprintf(stderr, "无法读取 %s：%s\n", argv[2], bytes.error().Text().c_str());
    return 1;
  }
  return mode == "check" ? Check(*bytes) : Verify(*bytes, argv[3]);
}
