// The one form in which the guard compares a case's words with a text, whichever way the text
// goes: refused on the way out (`Guard::Check`) and replaced on the way to the model
// (`Guard::Redact`) by the same reading, so a name the guard stops outward never reaches the
// model in clear either. A word matches however it was typed or laid out: full-width letters
// and digits, letters in either case, spaces and line breaks inside it ("林 晓燕",
// "浙江\n宏达物流有限公司", "文三路138\n号"), zero-width characters, dashes and middle dots.
//
//   std::string key = outbound::Fold("林 晓燕");          // "林晓燕"
//   size_t end = outbound::FoldedMatch(text, at, key);   // bytes of `text` the key spans, or 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::outbound {

// The rune as it is compared: none for a rune that is passed over (a space, a line break, a
// zero-width character, a dash, a middle dot); full-width forms as ASCII, ASCII letters lower-case.
std::optional<int32_t> FoldRune(int32_t rune);

// `text` with every rune folded and the passed-over ones left out. Invalid bytes stay as they are.
std::string Fold(std::string_view text);

// Where in `text` the folded `key` ends when it is read from byte `at` on (the passed-over runes
// inside it included, none before it); 0 when it does not stand there. `at` must start a rune
// that is not passed over.
size_t FoldedMatch(std::string_view text, size_t at, std::string_view key);

// Percent-escapes undone until nothing changes (a URL may escape its escapes).
std::string UndoPercentEscapes(std::string_view text);

}  // namespace vusk::outbound
