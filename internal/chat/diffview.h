// The diff block that replaces a tool card when the call edits a file: the card's head with the
// counts of added and removed lines, then the edit's unified diff as numbered rows (added and
// removed lines on coloured bars, context lines plain, code highlighted by file type), folded to
// a maximum number of rows.
//
// File content is outside input: every line is sanitised before it is cut or highlighted, so
// the only escapes in a row are the ones written here and by the highlighter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/event/event.h"

namespace vusk::chat {

// The head row and the body rows; none when the diff is empty (the card is shown instead).
std::vector<std::string> diffBlock(std::string_view name, std::string_view args_json, const event::FileDiff& diff,
                                   int width, int max_lines);
// "+3 -1" coloured; "" when both counts are 0.
std::string diffStat(const event::FileDiff& diff);
// The rows of the diff, numbered from its hunk headers, the code highlighted as `path`'s type;
// above `max_lines` rows (when above 0) the first max_lines - 1 and a fold row.
std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width, int max_lines);
// Columns of the line numbers: the digits of the largest line a hunk header reaches, at least 2.
int gutterWidth(const std::vector<std::string_view>& lines);
// The code in the highlighter's 256-colour form for `path`'s file type, without a trailing line
// break; the code as it is when no type matches or highlighting fails.
std::string highlightCode(std::string_view path, std::string_view code);

}  // namespace vusk::chat
