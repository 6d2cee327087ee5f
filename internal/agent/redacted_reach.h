// A tool call and the redacted cases: the names the model was shown in pseudonyms lead to the
// real files, and what a call brings back from a redacted case's folders (its materials, its
// conversations, their checkpoints and attachments) reaches the model only as that case's
// guard lets it, from whatever conversation the call comes.
//
//   args = VUSK_TRY(NamedBack(tool, args, work_dir));    // before the call, local tools only
//   args = VUSK_TRY(WrittenBack(tool, args, work_dir));  // and what it writes
//   auto reached = ReachedCases(*cases, tool, args, work_dir);  // after it, over its result
//   if (!reached.empty()) text = cases->Redact(text, reached);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::agent {

// `args` with the pseudonyms of every path argument (and of every plain word of a shell
// command) put back as the guards of this process name them: the own case's (also naming a file
// to be made, outbound::Guard::RestorePath) and each other redacted case's (only a file that is
// there). outbound::kAmbiguousPathText when a name stands for two files that are there.
Result<std::string> NamedBack(std::string_view tool, std::string_view args, const std::string& work_dir);

// A local write (write_file, edit_file, multi_edit, a pleading's fields) in the names that are true: the pseudonyms
// the model writes put back by the own case's guard and by the guard of each redacted case whose
// folder the file is in; an edit's old text as the file holds it. A mask cannot be put back: an
// edit that has to find one fails with outbound::kMaskedOldText, and a whole write that would put
// masks over the true numbers of the file with outbound::kMaskedWholeWrite. `args` name the file
// as it is on disk (after NamedBack).
Result<std::string> WrittenBack(std::string_view tool, std::string_view args, const std::string& work_dir);

// The redacted cases of the process whose folders the call may read; every one of them for a
// shell line that may read paths known only when it runs.
std::vector<const outbound::RedactedCase*> ReachedCases(const outbound::RedactedCases& cases, std::string_view tool,
                                                         std::string_view args, const std::string& work_dir);

// What `text` says with its escapes undone: percent-escapes (also escaped twice) and base64 runs
// of a URL's arguments and path (standard or URL alphabet) that decode to readable text. The
// approval card shows it beside a command or address that hides words so, and the outside
// guards read it too.
std::string Decoded(std::string_view text);

}  // namespace vusk::agent
