/*
 * Measures and cuts text by display cells, working on whole grapheme clusters so that a wide or
 * combined character is never split. The middle cut breaks the text into pieces, fills a head from
 * the front and a tail from the back, and puts the ellipsis between them; very small limits are
 * handed to the cut at the end. The word splitter is separate and goes byte by byte. No function
 * here keeps state between calls.
 */
#include "internal/chat/textfit.h"

#include <vector>

#include "internal/base/strings.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Grapheme clusters of the text with their widths.
struct Piece {
  // A view into the caller's text, which must outlive the pieces.
  std::string_view text;
  int width;
};
std::vector<Piece> Pieces(std::string_view text) {
  std::vector<Piece> out;
  for (size_t at = 0; at < text.size();) {
    int w = 0;
    size_t n = tui::NextGrapheme(text, at, w);
    // Forces progress: a cluster of length zero would otherwise loop forever.
    if (n == 0) n = 1;
    out.push_back({text.substr(at, n), w});
    at += n;
  }
  return out;
}

}  // namespace

std::string oneLineText(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t at = 0; at < text.size();) {
    size_t start = at;
    // Decoding moves at past the character; start keeps its beginning, so its original bytes are
    // copied unchanged.
    char32_t rune = tui::DecodeRune(text, at);
    if (IsSpace(rune)) {
      // Nothing is written yet, only remembered. Leading space is dropped because out is still
      // empty, and trailing space because no character follows to write it.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, at - start));
  }
  return out;
}

std::string compactEnd(std::string_view text, int max) {
  if (max <= 0 || tui::StringWidth(text) <= max) return std::string(text);
  if (max < 2) return "…";
  return tui::TruncateWidth(text, max - 1) + "…";
}

std::string compactMiddle(std::string_view text, int max) {
  if (max <= 0 || tui::StringWidth(text) <= max) return std::string(text);
  if (max <= 3) return compactEnd(text, max);
  // A limit of 10 splits into 4 cells of head, 1 for the ellipsis and 5 of tail.
  const int head_max = (max - 1) / 2;
  const int tail_max = max - head_max - 1;
  std::vector<Piece> pieces = Pieces(text);
  std::string head;
  int used = 0;
  for (const Piece& p : pieces) {
    if (used + p.width > head_max) break;
    head.append(p.text);
    used += p.width;
  }
  size_t first_tail = pieces.size();
  used = 0;
  // Stops at the first piece that does not fit, so with wide characters the result can be narrower
  // than the limit.
  while (first_tail > 0 && used + pieces[first_tail - 1].width <= tail_max) {
    used += pieces[first_tail - 1].width;
    --first_tail;
  }
  std::string tail;
  for (size_t i = first_tail; i < pieces.size(); ++i) tail.append(pieces[i].text);
  return head + "…" + tail;
}

std::vector<std::string> tokenizeArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote, so an empty quoted group still counts as a word.
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // Brings the string back to a known empty state after the move.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // Also keeps the word of a quote that was never closed.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace vusk::chat
