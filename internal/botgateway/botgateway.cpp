#include "internal/botgateway/botgateway.h"

#include "internal/bot/gateway.h"
#include "internal/botruntime/bindings.h"
#include "internal/botruntime/controller.h"
#include "internal/botruntime/remember.h"

namespace vusk::botgateway {
namespace {

Status Unavailable() { return Error::New(std::string(kUnavailable)); }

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
    s.RememberInboundSessionWorkspace = [](const std::string& session_id, const std::string& root,
                                           const InboundMessage& m) {
      return botruntime::RememberInboundSessionWorkspace(m, session_id, root);
    };
    s.HasSavedAccount = [](const std::string&) { return false; };
    s.StartLogin = [](const Context&) -> Result<LoginSession> { return Unavailable().error(); };
    s.PollLogin = [](const Context&, LoginSession*) -> Result<PollOutcome> { return Unavailable().error(); };
    return s;
  }();
  return services;
}

}  // namespace vusk::botgateway
