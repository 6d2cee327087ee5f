// How a PDF's text layer or a scan's reading breaks a text where the document does not: one
// glyph per line ("张⏎三⏎丰"), glyphs one space apart ("张 三 丰"), a labelled value wrapped at
// the page's width, a signature's name cut after its first characters ("丙方：王美⏎玲").
// Detection reads the text with those breaks taken out and maps each finding back to the bytes
// of the text as it stands.
//
//   std::vector<bool> joins = caseRedactionLayerJoins(text);  // per byte: a break to take out
#pragma once

#include <string_view>
#include <vector>

namespace vusk::desktop {

std::vector<bool> caseRedactionLayerJoins(std::string_view text);

}  // namespace vusk::desktop
