/*
 * Carries one review from the command line to an exit code. The diff comes first, so an unchanged
 * tree ends the run before any configuration is read or model asked; then configuration, model
 * entry, provider and skill are resolved in turn, and the first failure is written to `err` and
 * ends the run with code 1. The task text and the restricted tools then go to a subagent whose
 * final answer is printed. Git, configuration, tools and permission gate all get the same folder.
 * Provider kinds must be registered before runReview, which leaves that to its caller.
 */
#include "internal/cli/review.h"
#include "internal/cli/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/base/format.h"
#include "internal/agent/subagent_tools.h"
#include "internal/boot/provider_build.h"
#include "internal/builtinskills/builtinskills.h"
#include "internal/cli/flags.h"
#include "internal/config/child_env.h"
#include "internal/config/load.h"
#include "internal/event/event.h"
#include "internal/gitrun/gitrun.h"
#include "internal/hook/trust.h"
#include "internal/permission/gate.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/openai/client.h"
#include "internal/proc/capped_run.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sessionfile/session.h"
#include "internal/tool/builtin/search_engine.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

constexpr int kReviewMaxSteps = 12;
// The fixed options keep git from starting external diff drivers and text converters that a
// configuration may name. They stand before the caller's arguments because after
// "--end-of-options" git would read them as revisions.
Result<std::string> RunGitDiff(const std::string& dir, const std::vector<std::string>& env,
                               const std::vector<std::string>& diff_args) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv"};
  args.insert(args.end(), diff_args.begin(), diff_args.end());
  return gitrun::RunGit(dir, args, env);
}

// Takes its write roots from the same configuration and folder as buildReviewSubagentRegistry, so
// the gate and the tools agree on where writing is allowed. The null argument means there is
// nobody to ask.
std::shared_ptr<agent::Gate> ReviewGate(const config::Config& cfg, const std::string& root) {
  permission::Policy policy = permission::New(cfg.Permissions.Mode, cfg.Permissions.Allow,
                                              cfg.Permissions.Ask, cfg.Permissions.Deny);
  policy.WorkDir = root;
  policy.WriteRoots = cfg.WriteRootsForRoot(root);
  return agent::PermissionGate(permission::NewGate(std::move(policy), nullptr));
}

}  // namespace

Result<std::string> getReviewDiff(const std::string& dir, const std::string& base,
                                  const std::string& commit) {
  // A name that starts with "-" is a revision git cannot find, never one of its options.
  // The folder under review may come from anyone: its own configuration starts no program.
  const std::vector<std::string> env =
      VUSK_TRY(gitrun::ProgramsOffEnv(dir, config::ChildEnvironment())).env;
  // A commit wins over a base when both are given. "abc" becomes "abc^..abc", the change from its
  // first parent to itself.
  if (!commit.empty()) return RunGitDiff(dir, env, {"--end-of-options", commit + "^.." + commit});
  // Three dots start at the common ancestor: with base "main", commits made on main after the
  // branch point stay out of the diff.
  if (!base.empty()) return RunGitDiff(dir, env, {"--end-of-options", base + "...HEAD"});
  // Against HEAD, staged and unstaged changes to tracked files show together.
  std::string diff = VUSK_TRY(RunGitDiff(dir, env, {"HEAD"}));
  if (!diff.empty()) return diff;
  // Reached when the working tree equals HEAD. The index can still differ, for example when an
  // edit was staged and then undone in the file.
  return RunGitDiff(dir, env, {"--cached"});
}

std::string buildReviewTask(const std::string& diff, const std::string& extra) {
  std::string task = "Review the following changes. ";
  if (!extra.empty()) task += extra + " ";
  task += "The diff is:\n\n```diff\n";
  // A diff of exactly 16000 bytes passes whole; at 16001 the last byte is dropped and the note is
  // added. The note follows the closing fence, so it does not read as part of the diff.
  const bool cut = diff.size() > kReviewDiffLimit;
  task += cut ? diff.substr(0, kReviewDiffLimit) : diff;
  task += "\n```";
  if (cut) {
    task += "\n\n(diff truncated at " + std::to_string(kReviewDiffLimit) +
            " chars — focus on the changes shown)";
  }
  return task;
}

std::shared_ptr<tool::Registry> buildReviewSubagentRegistry(const skill::Skill& review,
                                                            const config::Config* cfg,
                                                            const std::string& root) {
  // Stands in when `cfg` is null. It must live as long as `c`, which may refer to it.
  const config::Config empty;
  const config::Config& c = cfg ? *cfg : empty;
  std::string dir = root;
  if (dir.empty()) {
    char cwd[4096];
    dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  builtin::Workspace ws;
  ws.Dir = dir;
  ws.WriteRoots = c.WriteRootsForRoot(dir);
  // Any value except "off" turns enforcement on, so a misspelt setting does not switch the sandbox
  // off.
  ws.Bash.Mode = c.Sandbox.Bash == "off" ? "off" : "enforce";
  ws.Bash.WriteRoots = ws.WriteRoots;
  ws.Bash.Network = c.Sandbox.Network;
  ws.Bash.Shell = sandbox::ResolveShell(c.Tools.Shell.Prefer, c.Tools.Shell.Path, nullptr);
  // Unset and negative both give 120 seconds (-5 becomes 120); 0 is passed on as 0.
  int64_t timeout = c.Tools.BashTimeoutSeconds.value_or(120);
  if (timeout < 0) timeout = 120;
  ws.BashTimeout = std::chrono::seconds(timeout);
  ws.BashEnv = config::ChildEnvironment();
  ws.Search = builtin::ResolveSearch(c.Tools.Search.Engine, c.Tools.Search.RgPath, nullptr);
  ws.ProxySpec = c.NetworkProxySpec();
  auto reg = std::make_shared<tool::Registry>();
  for (auto& t : ws.Tools(review.AllowedTools)) reg->Add(t);
  return agent::SubagentToolRegistry(reg, review.AllowedTools);
}

int runReview(const std::vector<std::string>& args, const std::string& dir, std::ostream& out,
              std::ostream& err, bool out_is_terminal) {
  FlagSet fs("review");
  // The flags are references that Parse fills in, so they hold the user's values only after it
  // succeeds.
  std::string& base = fs.String(
      "base", "",
      "base branch/commit to diff against (defaults to HEAD — reviews uncommitted working-tree "
      "changes)");
  std::string& commit =
      fs.String("commit", "", "review a specific commit (shows changes introduced by that commit)");
  std::string& model = fs.String("model", "", "provider name override (default: config default_model)");
  std::string& instructions =
      fs.String("instructions", "", "extra review instructions appended to the prompt");
  if (!fs.Parse(args).ok()) return 2;

  auto diff = getReviewDiff(dir, base, commit);
  if (!diff.ok()) {
    err << "error: " << diff.error().Text() << "\n";
    return 1;
  }
  if (diff->empty()) {
    out << "No changes to review.\n";
    return 0;
  }
  auto cfg = config::LoadForRoot(dir, hook::IsTrusted(dir));
  if (!cfg.ok()) {
    err << "error: failed to load config: " << cfg.error().Text() << "\n";
    return 1;
  }
  // An empty flag falls back to the configured default; the same name is then resolved, validated
  // and quoted in the error.
  const std::string ref = model.empty() ? cfg->DefaultModel : model;
  auto entry = cfg->ResolveModel(ref);
  if (!entry) {
    err << "error: unknown model " << Quote(ref) << " — check your config\n";
    return 1;
  }
  if (auto s = cfg->Validate(ref); !s.ok()) {
    err << "error: " << withMissingKeyHint(s.error()).Text() << "\n";
    return 1;
  }
  auto prov = boot::NewProviderWithProxyAndTransport(*entry, cfg->NetworkProxySpec(), nullptr, dir);
  if (!prov.ok()) {
    err << "error: failed to create provider: " << prov.error().Text() << "\n";
    return 1;
  }
  skill::Options sopts;
  sopts.ProjectRoot = dir;
  sopts.Stderr = &err;
  sopts.Builtins = builtinskills::BuiltinSkills;
  skill::Store store(std::move(sopts));
  auto review = store.Read("review");
  if (!review) {
    err << "error: built-in review skill not found\n";
    return 1;
  }
  if (review->RunAs != skill::kRunSubagent) {
    err << "error: review skill is not a subagent skill\n";
    return 1;
  }
  auto tools = buildReviewSubagentRegistry(*review, &*cfg, dir);
  const std::string task = buildReviewTask(*diff, instructions);
  auto session = std::make_shared<sessionfile::Session>();
  // The skill's text must be in the session before the run starts; an empty body adds no system
  // message.
  if (!review->Body.empty()) (void)session->Add({.Role = "system", .Content = review->Body});

  agent::Options opts;
  opts.MaxSteps = kReviewMaxSteps;
  opts.Temperature = cfg->Agent.Temperature;
  // Priced by the resolved entry's model, since `ref` may be just a provider name.
  opts.Pricing = entry->PriceForModel(entry->Model);
  opts.ContextWindow = entry->ContextWindow;
  opts.Gate = ReviewGate(*cfg, dir);
  // Progress events are discarded, so the caller sees the final answer alone.
  auto answer = agent::RunSubAgentWithSession(tool::CallContext{}, *prov, tools, session, task,
                                              opts, event::Discard());
  if (!answer.ok()) {
    // Sanitized whatever `out_is_terminal` says, because that flag describes `out` and not `err`.
    err << "error: review failed: " << tui::Sanitize(answer.error().Text()) << "\n";
    return 1;
  }
  // The diff is the repository's text and the answer may echo it: no control character of either
  // reaches a terminal. A file or a pipe gets the answer's bytes as returned.
  out << (out_is_terminal ? tui::Sanitize(*answer) : *answer);
  out.flush();
  return 0;
}

// Registers both provider kinds before the run builds its provider. The terminal test looks at
// standard output, where the answer goes.
int reviewCommand(const std::vector<std::string>& args) {
  openai::Register();
  anthropic::Register();
  return runReview(args, ".", std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}

}  // namespace vusk::cli
