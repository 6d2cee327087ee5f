// Project verify checks: shell commands that an instruction document requires to pass before
// work may be called finished, written as "- verify: <command>" bullets under a Markdown heading
// "VUSK host checks". The assembly extracts them once from the loaded documents and hands them to
// the agent, which enforces them through the evidence ledger.
//
//   ## VUSK host checks
//   - verify: make test
//
//   auto checks = instruction::ExtractHostChecks(loaded_documents);  // {"make test", path, 2}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/evidence/verify_check.h"
#include "internal/memory/memory.h"

namespace vusk::instruction {

// The checks of the loaded instruction documents (only their Path and Body are read), in
// document then line order; a command met again, in the same or a later document, keeps its
// first place. Lines count lines of the loaded body.
std::vector<evidence::VerifyCheck> ExtractHostChecks(const std::vector<memory::Source>& docs);

// The text of a Markdown heading line ("#" characters, one space, the text, closing "#"s
// dropped); nullopt for any other line.
std::optional<std::string> MarkdownHeading(std::string_view line);
// The command of a "- verify: <command>" or "* verify: <command>" bullet; nullopt otherwise.
std::optional<std::string> VerifyBullet(std::string_view line);

}  // namespace vusk::instruction
