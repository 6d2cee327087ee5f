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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/evidence/verify_check.h"

namespace vusk::instruction {

// What extraction reads of a loaded instruction document: its path as loaded and its body (the
// trimmed text with imports inlined), whose lines the checks' numbers count.
struct DocumentView {
  std::string_view Path;
  std::string_view Body;
};

// The checks of every document, in document then line order; a command met again, in the same
// or a later document, keeps its first place.
std::vector<evidence::VerifyCheck> ExtractHostChecks(std::span<const DocumentView> docs);

// The same over any list of records with `Path` and `Body` (the loaded instruction documents).
template <class Docs>
  requires requires(const Docs& d) { std::string_view(d.begin()->Path); std::string_view(d.begin()->Body); }
std::vector<evidence::VerifyCheck> ExtractHostChecks(const Docs& docs) {
  std::vector<DocumentView> views;
  for (const auto& d : docs) views.push_back({d.Path, d.Body});
  return ExtractHostChecks(std::span<const DocumentView>(views));
}

// The text of a Markdown heading line ("#" characters, one space, the text, closing "#"s
// dropped); nullopt for any other line.
std::optional<std::string> MarkdownHeading(std::string_view line);
// The command of a "- verify: <command>" or "* verify: <command>" bullet; nullopt otherwise.
std::optional<std::string> VerifyBullet(std::string_view line);

}  // namespace vusk::instruction
