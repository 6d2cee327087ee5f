// Job keys and session matching (private to the jobs package).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace vusk::jobs {

// ASCII white space removed at both ends.
std::string TrimText(std::string_view text);

// The trimmed session, one NUL byte and the trimmed job id.
std::string JobKey(std::string_view session, std::string_view id);

// Whether a job of `job_session` is in the scope `filter`: an empty filter matches every job,
// or with `strict` only the jobs of no session.
bool SessionMatches(std::string_view filter, std::string_view job_session, bool strict);

// Blocks until `done` ends or `limit` does.
void WaitEither(const Context& done, const Context& limit);

}  // namespace vusk::jobs
