#include "internal/botruntime/controller.h"

#include "internal/boot/assembly.h"

namespace vusk::botruntime {
namespace {

class AssembledController : public bot::BotController {
 public:
  explicit AssembledController(std::shared_ptr<control::Controller> c) : c_(std::move(c)) {}
  Status RunTurn(const Context& ctx, const std::string& input) override { return c_->RunTurn(ctx, input); }
  void Approve(const std::string& id, bool allow, bool session, bool persist) override {
    c_->Approve(id, allow, session, persist);
  }
  void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    c_->AnswerQuestion(id, std::move(answers));
  }
  Status NewSession() override { return c_->NewSession(); }
  std::string SessionPath() const override { return c_->SessionPath(); }
  void SetToolApprovalMode(const std::string& mode) override { c_->SetToolApprovalMode(mode); }
  std::string ToolApprovalMode() const override { return c_->ToolApprovalMode(); }
  void EnableInteractiveApproval() override { c_->EnableInteractiveApproval(); }
  void EnsureSessionPath() override { c_->EnsureSessionPath(); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<control::Controller> c_;
};

}  // namespace

bot::ControllerBuilder AssemblyControllerBuilder() {
  return [](const Context& ctx, const bot::ControllerRequest& req) -> Result<std::shared_ptr<bot::BotController>> {
    boot::Options o;
    o.Model = req.Model;
    o.MaxSteps = req.MaxSteps;
    o.RequireKey = true;
    o.Sink = req.Sink;
    o.WorkspaceRoot = req.WorkspaceRoot;
    o.SessionDir = req.SessionDir;
    o.ApprovalTimeout = req.ApprovalTimeout;
    std::shared_ptr<control::Controller> c = VUSK_TRY(boot::Build(ctx, std::move(o)));
    return std::shared_ptr<bot::BotController>(std::make_shared<AssembledController>(std::move(c)));
  };
}

}  // namespace vusk::botruntime
