// Reads outside the workspace: a read-only call (a file tool, or a read-only shell command whose
// words name a path) that reaches past the workspace roots (the write roots and the program's
// own folders it reads for skills, memory and instructions) is asked like a write there, unless
// an allow rule names the path: `Read(~/notes/**)` for every reading tool, or the tool's own
// rule (`read_file(/srv/docs/*)`, `read_file`).
//
// Paths are judged as the tool or the shell would open them: "~" is the home folder, relative
// paths start at the working folder, and links are resolved, so "link/../x", "~/x" and a link
// out of the workspace are all seen where they lead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/gate.h"
#include "internal/permission/match.h"
#include "internal/permission/permission.h"

namespace vusk::permission::internal {

// The paths the read-only call would read outside the roots that no allow rule names, each
// once, in the call's order; empty when every path is inside (or when there are no roots,
// which confines nothing).
std::vector<OutsideRead> UncoveredOutsideReads(const Policy& policy, std::string_view tool,
                                               std::string_view args);

// The sentences that name the outside paths, for the model's refusal: each starts "<path> is
// outside the workspace", and says where a spelled path leads. Paths show with their control
// characters escaped.
std::string OutsideReadReason(const std::vector<OutsideRead>& reads);

// The paths a call may read, absolute as the tool or the shell would open them ("~" expanded,
// relative ones from `work_dir`), and whether the call may read paths known only when it runs (a
// shell line whose words the shell fills in, a program that runs text of its own).
struct CallReadPaths {
  std::vector<std::string> paths;
  bool unknown = false;
};
CallReadPaths PathsReadByCall(std::string_view tool, std::string_view args, std::string_view work_dir);

// Deny and ask rules of the `Read` group (`Read(secrets/**)`) hold for every tool and every
// command that reads a path they name, however it is spelled: "./x", "a/../x", a link, a
// wildcard the shell expands, `cat x`, `$(cat x)`, `<x`, a move of x. A shell command whose
// words the shell fills in or that runs text of its own may read any path, so it meets every
// such rule. The first matching rule of `rules` (only those of the group count), or null.
const Rule* ReadRuleMatch(RuleRefs rules, std::string_view tool, std::string_view args,
                          std::string_view work_dir);

// Whether the absolute `path` lies in one of the policy's hidden places and not beneath one of
// its own folders, as written or with links resolved.
bool InHiddenPlace(const Policy& policy, std::string_view path);
// The first path the call names (every file argument, a walk's starting folder, the words of a
// shell line and what their wildcards expand to) that lies in a hidden place; nullopt when none.
std::optional<std::string> HiddenPathOfCall(const Policy& policy, std::string_view tool,
                                            std::string_view args);

// `verdict` with the `Read` deny rules, then ask rules, of the policy applied.
Verdict WithReadRules(const Policy& policy, Verdict verdict, std::string_view tool,
                      std::string_view args);

}  // namespace vusk::permission::internal
