// Splitting a stream of JSON values (session files, legacy event logs) into its values without
// requiring one value per line. Internal to the package.
#pragma once

#include <cstddef>
#include <string_view>

namespace vusk::sessionfile::detail {

// Skips blanks, tabs, carriage returns and line feeds from `i`.
size_t SkipJSONSpace(std::string_view s, size_t i);

// The end of the JSON value starting at `pos`, or npos when the input ends inside it. Text that
// is not JSON ends at the next blank or bracket and is left to the decoder to refuse.
size_t JSONValueEnd(std::string_view s, size_t pos);

// Whether `s` (to the end of the input) is the start of a JSON value cut off by the end, as a
// crash mid-write leaves it: a strict parser meets no fault before the input runs out.
bool IsCutOffJSON(std::string_view s);

}  // namespace vusk::sessionfile::detail
