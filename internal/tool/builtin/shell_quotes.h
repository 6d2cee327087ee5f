// A command's text outside its quotes, as the shell tool and plan mode both read it: '...' and
// "..." without escapes, so a quoted ">" or "&&" is data, not an operator.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vusk::builtin {

// The first index outside quotes where `match(index)` holds; npos when there is none.
size_t FindOutsideQuotes(std::string_view command, const std::function<bool(size_t)>& match);

}  // namespace vusk::builtin
