// What a line of user input is, in a fixed order: a memory note, a remember command, a shell
// command, a compaction, new-session or clear command, a tool-server prompt, text escaped with
// "//", a file reference, a built-in or management command, a custom command, a skill, an
// unknown command, or a plain turn. Remote input never runs shell lines and resolves only
// scoped references. Pasted paths are told apart from slash commands by the reference rules.

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"
#include "internal/control/management.h"
#include "internal/fileref/refs.h"

namespace vusk::control {
namespace {

bool IsWordCommand(std::string_view trimmed, std::string_view word) {
  return trimmed == word || (trimmed.starts_with(word) && trimmed.size() > word.size() &&
                             (trimmed[word.size()] == ' ' || trimmed[word.size()] == '\t'));
}

}  // namespace

std::vector<std::string> InputWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Controller::Submit(const std::string& input) {
  return Answered([&] { SubmitWith(input, "", false); });
}
bool Controller::SubmitDisplay(const std::string& display, const std::string& input) {
  return Answered([&] { SubmitWith(input, display, false); });
}
bool Controller::SubmitHTTP(const std::string& input) {
  return Answered([&] { SubmitWith(input, "", true); });
}

bool Controller::SubmitUserTurn(const std::string& input, const std::string& display) {
  return Answered([&] { RunRefTurn(input, input, display, false); });
}

bool Controller::SubmitProtectedHTTP(const std::string& input) {
  return RunGuardedConfigured(
      TurnOrigin::Remote, input, input, "",
      [this] {
        local_file_read_protection_.store(true);
        RefreshInteractiveGate();
      },
      [this] {
        local_file_read_protection_.store(false);
        RefreshInteractiveGate();
      });
}

void Controller::SubmitWith(const std::string& input, const std::string& display, bool remote) {
  const std::string trimmed(TrimSpace(input));
  if (auto note = MemoryQuickAddNote(trimmed)) {
    RememberProjectNote(*note);
    return;
  }
  if (auto note = RememberCommandNote(trimmed)) {
    RememberProjectNote(*note);
    return;
  }
  if (HandleGoalCommand(trimmed, display, remote)) return;
  if (trimmed.starts_with("!")) {
    if (remote) {
      Notice(std::string(kShellUnavailableRemote));
      return;
    }
    RunShell(trimmed.substr(1));
    return;
  }
  SubmitCommandOrTurn(trimmed, input, display, remote);
}

void Controller::SubmitCommandOrTurn(const std::string& trimmed, const std::string& input,
                                     const std::string& display, bool scoped) {
  if (IsWordCommand(trimmed, "/compact")) {
    const std::string focus(TrimSpace(std::string_view(trimmed).substr(8)));
    Spawn([this, focus] {
      if (Status st = Compact(Context::Background(), focus); !st.ok()) {
        Notice("compaction failed: " + st.error().Text());
        return;
      }
      Notice("compacted");
      if (Status st = SnapshotSession(false); !st.ok()) {
        log::Warn("controller", "snapshot after compact", {{"err", st.error().Text()}});
      }
    });
    return;
  }
  if (trimmed == "/new") {
    Spawn([this] {
      Status st = NewSession();
      Notice(st.ok() ? std::string("new session") : "new session failed: " + st.error().Text());
    });
    return;
  }
  if (trimmed == "/clear") {
    Spawn([this] {
      Status st = ClearSession();
      Notice(st.ok() ? std::string("context cleared") : "clear context failed: " + st.error().Text());
    });
    return;
  }
  if (HandleBranchCommand(trimmed)) return;
  const TurnOrigin origin = scoped ? TurnOrigin::Remote : TurnOrigin::Local;
  if (HandlePlanCommand(trimmed, display, scoped)) return;
  if (trimmed.starts_with("/mcp__")) {
    RunGuarded(nullptr, nullptr, [this, trimmed, display, origin](const tool::CallContext& turn) -> Status {
      std::optional<std::string> text = VUSK_TRY(MCPPrompt(turn.ctx, trimmed));
      if (!text) {
        Notice("unknown command: " + trimmed);
        return Ok();
      }
      return RunGoalLoopWithRawDisplay(turn, *text, *text, display, origin);
    });
    return;
  }
  if (trimmed.starts_with("//")) {
    RunRefTurn(input, input, display, scoped);
    return;
  }
  if (trimmed.starts_with("/")) {
    if (auto ref = fileref::FileRefLine(trimmed)) {
      RunRefTurn(*ref, *ref, display, scoped);
      return;
    }
    if (auto ref = fileref::SlashPathLineRef(trimmed, workspace_root_)) {
      RunRefTurn(input, *ref, display, scoped);
      return;
    }
    if (fileref::SlashPathLikeLine(trimmed)) {
      RunRefTurn(input, input, display, scoped);
      return;
    }
    if (management_ ? management_(trimmed) : ManagementNotice(*this, trimmed, scoped)) return;
    if (auto text = CustomCommand(trimmed)) {
      RunTextTurn(*text, display, origin);
      return;
    }
    if (auto text = RunSkill(trimmed)) {
      RunTextTurn(*text, display, origin);
      return;
    }
    Notice("unknown command: " + trimmed);
    return;
  }
  if (MaybeAutoStartResearchGoal(input, display, scoped)) return;
  RunRefTurn(input, input, display, scoped);
}

bool Controller::HasRefs(const std::string& line) const {
  for (const std::string& w : InputWords(line)) {
    if (w.size() > 1 && w.front() == '@') return true;
  }
  return false;
}

std::pair<std::string, std::vector<std::string>> Controller::ResolveRefs(const Context& ctx, const std::string& line) {
  if (!resolve_refs_) return {};
  return resolve_refs_(ctx, line, false);
}

void Controller::RunRefTurn(const std::string& input, const std::string& ref_line, const std::string& display,
                            bool scoped) {
  RunGuarded(nullptr, nullptr, [this, input, ref_line, display, scoped](const tool::CallContext& turn) {
    return RunGoalLoopWithRawDisplay(turn, WithResolvedRefs(turn.ctx, input, ref_line, scoped), input, display,
                                     scoped ? TurnOrigin::Remote : TurnOrigin::Local);
  });
}

std::string Controller::WithResolvedRefs(const Context& ctx, const std::string& input, const std::string& ref_line,
                                         bool scoped) {
  if (!resolve_refs_) return input;
  auto [block, errors] = resolve_refs_(ctx, ref_line, scoped);
  for (const std::string& e : errors) Notice(e);
  if (block.empty()) return input;
  return "Referenced context:\n\n" + block + "\n\n" + NeutraliseHostText(input);
}

}  // namespace vusk::control
