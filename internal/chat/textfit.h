// Fitting text into terminal cells: one-line forms, shortening at the end or in the middle with
// "…", and splitting a slash-command line into words. Widths are display cells (wide East
// Asian characters count two, escape sequences none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::chat {

// The words of the text (split at any run of white space, newlines included) joined by single
// spaces.
std::string oneLineText(std::string_view text);
// The text when it fits in `max` cells (or max <= 0); "…" alone below 2; else the longest
// beginning that leaves a cell for the "…" that follows it.
std::string compactEnd(std::string_view text, int max);
// The text when it fits (or max <= 0); compactEnd at 3 or less; else a beginning of at most
// (max-1)/2 cells, "…", and an end of the remaining cells.
std::string compactMiddle(std::string_view text, int max);
// A command line split at blanks and tabs; a single or double quote groups up to the next quote
// of the same kind (quotes dropped, no escapes); an empty quoted group is still a word.
std::vector<std::string> tokenizeArgs(std::string_view text);

}  // namespace vusk::chat
