// Names and titles that outside input chose, as a person will see them. A bidirectional control
// can make "<U+202E>exe.txt" read as another name, a zero-width or format character can make a name look
// empty, and a control or line separator can break a listing; these helpers tell such text apart
// and make it plain before it is stored.
//
//   if (OnlyInvisibleRunes(name)) return Error::New("…");
//   std::string title = NeutralizeDisplayText(raw, 200);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vusk {

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069: the marks, embeddings,
// overrides and isolates that reorder a line.
bool IsBidiControl(int32_t rune);
// C0 and C1 controls, DEL, and the line and paragraph separators (Zl, Zp): what breaks a line.
bool IsLineBreakingControl(int32_t rune);
// Something a person sees: a letter, mark, number, punctuation or symbol. Spaces, controls,
// format characters (Cf), separators and unassigned or private code points are not.
bool IsVisibleRune(int32_t rune);

// True when the text holds no visible code point (blank, zero-width, format characters only).
bool OnlyInvisibleRunes(std::string_view text);
// True when some code point of the text is a bidirectional control.
bool HasBidiControl(std::string_view text);
// True when some code point is a C0 or C1 control, DEL or a line or paragraph separator.
bool HasLineBreakingControl(std::string_view text);

// The text made plain: invalid UTF-8 becomes U+FFFD, controls and line or paragraph separators a
// space, bidirectional controls are dropped; then trimmed of white space and, when longer than
// `max_runes` code points, cut to `max_runes - 1` of them and "…".
std::string NeutralizeDisplayText(std::string_view text, size_t max_runes);

}  // namespace vusk
