// The administrator's check of a red-team control policy, with the program's own rules: before a
// manifest is signed (`check`), and after (`verify`, with the public key the program was built
// with). scripts/issue-red-team-policy runs both, so a manifest the program would refuse is never
// signed, and the refusal names the field.
//
//   vusk-red-team-policy check manifest.json
//   vusk-red-team-policy verify red-team-control.json <public key, 64 hex digits>
//
// Exit status 0 when the program would accept it, 1 with the reason on standard error, 2 for a
// wrong call.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/fileutil/read.h"
#include "internal/redteam/control.h"

namespace {

using vusk::redteam::ControlFieldDetail;

int Usage() {
  std::fputs("用法：vusk-red-team-policy check 清单.json\n"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if ((mode == "check" && argc != 3) || (mode == "verify" && argc != 4) || (mode != "check" && mode != "verify")) {
    return Usage();
  }
  auto bytes = vusk::fileutil::ReadRegularFile(
      argv[2], {.max_bytes = vusk::redteam::kMaxControlFileBytes, .follow_links = false});
  if (!bytes.ok()) {
    std::fprintf(stderr, "无法读取 %s：%s\n", argv[2], bytes.error().Text().c_str());
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  if (mode == "check") {
    auto manifest = vusk::redteam::CheckControlManifest(*bytes, now);
    if (!manifest.ok()) return Refused("程序不会接受这份清单", manifest.error());
    std::printf("清单符合程序的规则（分配 %s，修订 %llu）\n", manifest->AllocationID.c_str(),
                static_cast<unsigned long long>(manifest->Revision));
    return 0;
  }
  auto verified = vusk::redteam::VerifyControl(*bytes, argv[3], now);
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
