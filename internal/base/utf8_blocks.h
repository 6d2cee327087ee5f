// Checking UTF-8 sixteen bytes a step: the classification of each byte against the one before
// it by table look-ups (the method of Keiser and Lemire), on processors with SSSE3.
#pragma once

#include <cstddef>
#include <string_view>

namespace vusk::utf8blocks {

// The length of a prefix of `s` known to be valid UTF-8 and to end where a character ends,
// found a block of 16 bytes at a time; the rest (a short tail, or the text from the block that
// holds a fault) is the caller's to check byte by byte. 0 where the processor lacks SSSE3.
size_t ValidPrefix(std::string_view s);

}  // namespace vusk::utf8blocks
