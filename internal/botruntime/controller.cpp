#include "internal/botruntime/controller.h"

#include <filesystem>

#include "internal/boot/assembly.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::botruntime {
namespace {

class AssembledController : public bot::BotController {
 public:
  // Nobody tells a chat's session of a settings save: the controller reads what the saved
  // permissions narrowed since (只读 chosen on the settings page, a new ask or deny rule) at every
  // check, as every controller of the assembly does, so it stops the next command of a turn.
  explicit AssembledController(std::shared_ptr<control::Controller> c) : c_(std::move(c)) {}
  Status RunTurn(const Context& ctx, const std::string& input) override {
    // Before the turn too: what the turn is told of its mode holds the narrowing.
    if (auto saved = boot::SavedPermissions(c_->WorkspaceRoot()); saved.ok()) c_->NarrowPermissions(*saved);
    return c_->RunTurn(ctx, input);
  }
  void Approve(const std::string& id, bool allow, bool session, bool persist) override {
    c_->Approve(id, allow, session, persist);
  }
  void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    c_->AnswerQuestion(id, std::move(answers));
  }
  Status NewSession() override { return c_->NewSession(); }
  Status Resume(const std::string& path) override {
    // The mapping comes from config.toml: only a session file of this controller's own folder.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::canonical(c_->SessionDir(), ec);
    if (ec || c_->SessionDir().empty()) return Error::New("resume bot session: no session folder");
    const fs::path file = fs::canonical(path, ec);
    if (ec) return Error::New("resume bot session: " + ec.message());
    if (file.extension() != ".jsonl" || file.parent_path() != dir || !fs::is_regular_file(file, ec)) {
      return Error::New("resume bot session: not a session file of " + dir.string());
    }
    if (sessionfile::IsCleanupPending(file.string())) return Error::New("resume bot session: session is being deleted");
    std::shared_ptr<sessionfile::Session> session = VUSK_TRY(sessionfile::LoadSession(file.string()));
    return c_->Resume(std::move(session), file.string());
  }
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
    o.HiddenPlaces = req.HiddenPlaces;
    o.KnowledgeBaseSettings = req.KnowledgeBaseSettings;
    std::shared_ptr<control::Controller> c = VUSK_TRY(boot::Build(ctx, std::move(o)));
    return std::shared_ptr<bot::BotController>(std::make_shared<AssembledController>(std::move(c)));
  };
}

}  // namespace vusk::botruntime
