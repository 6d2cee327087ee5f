// Checking UTF-8 a block of bytes at a time: the classification of each byte against the one
// before it by table look-ups (the method of Keiser and Lemire), 32 bytes a step with AVX2 and
// 16 with SSSE3.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vusk::utf8blocks {

// The length of a prefix of `s` known to be valid UTF-8 and to end where a character ends,
// found a whole block at a time; the rest (a short tail, or the text from the block that holds
// a fault) is the caller's to check byte by byte. 0 where the processor has neither.
size_t ValidPrefix(std::string_view s);

// Each block checker this processor can run, for tests that hold each to the same answers.
std::vector<size_t (*)(std::string_view)> Checkers();

}  // namespace vusk::utf8blocks
