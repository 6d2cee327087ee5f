#include "internal/botgateway/botgateway.h"

#include "internal/bot/gateway.h"
#include "internal/bot/weixin/accounts.h"
#include "internal/botruntime/bindings.h"
#include "internal/botruntime/controller.h"
#include "internal/botruntime/remember.h"

namespace vusk::botgateway {
namespace {

class BuiltInGateway : public Gateway {
 public:
  BuiltInGateway(AdapterList bindings, GatewayConfig cfg) : gw_(std::move(cfg), std::move(bindings)) {}
  Status Start(const Context& ctx) override { return gw_.Start(ctx); }
  void Stop() override { gw_.Stop(); }

 private:
  bot::BotGateway gw_;
};

}  // namespace

Services& DefaultServices() {
  static Services services = [] {
    Services s;
    s.AdapterBindings = botruntime::AdapterBindings;
    s.NewGateway = [](AdapterList bindings, const GatewayConfig& cfg) -> Result<std::unique_ptr<Gateway>> {
      GatewayConfig with = cfg;
      if (!with.BuildController) with.BuildController = botruntime::AssemblyControllerBuilder();
      return std::unique_ptr<Gateway>(std::make_unique<BuiltInGateway>(std::move(bindings), std::move(with)));
    };
    s.RememberInbound = botruntime::RememberInbound;
    s.MappedSession = botruntime::NewMappedSessionReader();
    s.RememberInboundSessionWorkspace = [](const std::string& session_id, const std::string& root,
                                           const InboundMessage& m) {
      return botruntime::RememberInboundSessionWorkspace(m, session_id, root);
    };
    s.HasSavedAccount = bot::weixin::HasSavedAccount;
    s.StartLogin = [](const Context& ctx) -> Result<LoginSession> {
      bot::weixin::LoginSession got = VUSK_TRY(bot::weixin::StartLogin(ctx));
      return LoginSession{got.QRCode, got.QRCodeURL, got.BaseURL, got.StartedAt};
    };
    s.PollLogin = [](const Context& ctx, LoginSession* session) -> Result<PollOutcome> {
      if (session == nullptr) return Error::New("weixin login session is missing");
      bot::weixin::LoginSession s{session->QRCode, session->QRCode, session->QRCodeURL, session->BaseURL, session->Started};
      bot::weixin::PollOutcome polled = bot::weixin::PollLogin(ctx, &s);
      session->BaseURL = s.BaseURL;  // a redirect moves the next poll
      if (!polled.Err.ok()) return polled.Err.error();
      PollOutcome out{std::nullopt, polled.Status};
      if (polled.Result) out.Result = LoginResult{polled.Result->AccountID, polled.Result->Token, polled.Result->BaseURL,
                                                  polled.Result->UserID};
      return out;
    };
    return s;
  }();
  return services;
}

}  // namespace vusk::botgateway
