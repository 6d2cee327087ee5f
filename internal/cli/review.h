// `vusk review`: reviews the local changes of a git working tree with the model. The diff comes
// from the git program (no optional locks, a time-out, capped output), the task wraps it in a
// fenced block, and the skill "review" runs as a subagent with its own small tool set under the
// configured permission policy with nobody to approve (an "ask" is refused). The final answer
// goes to standard output exactly as returned.
//
//   return vusk::cli::reviewCommand(rest);
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/skill/skill.h"
#include "internal/tool/registry.h"

namespace vusk::cli {

inline constexpr size_t kReviewDiffLimit = 16000;

// Exit code: 0 reviewed or nothing to review, 1 failure, 2 flag error.
int reviewCommand(const std::vector<std::string>& args);
// The same in `dir` with the given streams. On a terminal the answer's controls are shown, not
// sent; otherwise (a file, a pipe) it is written exactly as returned.
int runReview(const std::vector<std::string>& args, const std::string& dir, std::ostream& out,
              std::ostream& err, bool out_is_terminal = true);

// `git diff` of one commit, of HEAD since its common ancestor with `base`, else of the working
// tree against HEAD (the staged changes when that is empty).
Result<std::string> getReviewDiff(const std::string& dir, const std::string& base,
                                  const std::string& commit);
std::string buildReviewTask(const std::string& diff, const std::string& extra);
// The built-in tools of `root` limited to the skill's allowed tools, made fit for a subagent.
std::shared_ptr<tool::Registry> buildReviewSubagentRegistry(const skill::Skill& review,
                                                            const config::Config* cfg,
                                                            const std::string& root);

}  // namespace vusk::cli
