#include "internal/botgateway/weixin_login.h"

#include <string>

namespace vusk::botgateway {
namespace {

void Write(std::FILE* out, const std::string& text) {
  if (out == nullptr) return;
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace

Result<LoginResult> Login(const Services& svc, const Context& ctx, std::FILE* out,
                          std::chrono::seconds timeout, const LoginPacing& pacing) {
  LoginSession session = VUSK_TRY(svc.StartLogin(ctx));
  Write(out, "请使用微信扫描以下二维码链接：\n");
  Write(out, (session.QRCodeURL.empty() ? session.QRCode : session.QRCodeURL) + "\n");
  if (timeout <= std::chrono::seconds::zero()) timeout = std::chrono::seconds(480);
  const auto deadline = pacing.now() + timeout;
  while (pacing.now() < deadline) {
    if (ctx.WaitFor(pacing.interval)) return *ctx.Err();
    Result<PollOutcome> polled = svc.PollLogin(ctx, &session);
    if (!polled.ok()) {
      Write(out, "二维码状态查询失败: " + polled.error().Text() + "\n");
      continue;
    }
    if (polled->Result) return *polled->Result;
    const std::string& status = polled->Status;
    if (status == "wait" || status.empty() || status == "<nil>") {
      Write(out, ".");
    } else if (status == "scaned") {
      Write(out, "\n已扫码，请在微信里确认...\n");
    } else {
      Write(out, "\n二维码状态: " + status + "\n");
    }
  }
  return Error::New("weixin login timed out");
}

}  // namespace vusk::botgateway
