// Words as the shell reads them: quotes, escapes, ANSI-C strings, parameter expansions,
// command, arithmetic and process substitutions (whose lists are read as commands too).
#include <cstdint>

#include "internal/permission/shell_reader.h"

namespace vusk::permission::internal::reading {
namespace {

// The size of the code point picks one to four bytes; the first byte tells the length and each
// later one carries six bits. 0xE9 takes two: 0xC0 | 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// -1 marks a character that is no digit. The '\0' that At gives past the end is one of these, so
// digit loops stop there by themselves.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// True when an unquoted `open` is followed by an unquoted `close` with, for braces, an
// unquoted comma or ".." between them. One pass: the earliest opening counts, which may take
// a word for an expansion that is none, never the other way round.
bool WordBuilder::Pair(char open, char close, bool need_list) const {
  const std::string& t = word.text;
  bool opened = false;
  bool list = !need_list;
  for (size_t i = 0; i < t.size(); ++i) {
    // Quoted and expanded bytes are skipped, so "\{a,b}" is not taken for a brace expansion.
    if (origin[i] != kUnquoted) continue;
    if (!opened) {
      opened = t[i] == open;
      continue;
    }
    if (t[i] == ',' || (t[i] == '.' && i + 1 < t.size() && t[i + 1] == '.')) list = true;
    // The byte before `close` must not be `open`, so "{}" and "[]" do not count. The index cannot
    // fall below zero, because the opening was found at an earlier byte.
    if (t[i] == close && list && t[i - 1] != open) return true;
  }
  return false;
}

// Call it last: the word is moved out of the builder. It relies on `origin` having one entry for
// each byte of the text, which holds as long as text is added through Add and AddAll.
ShellWord WordBuilder::Finish() {
  for (size_t i = 0; i < word.text.size(); ++i) {
    if (origin[i] == kUnquoted && (word.text[i] == '*' || word.text[i] == '?')) word.glob = true;
  }
  if (Pair('[', ']', false)) word.glob = true;
  if (Pair('{', '}', true)) word.braces = true;
  word.tilde = !word.text.empty() && word.text[0] == '~' && origin[0] == kUnquoted;
  return std::move(word);
}

// A list inside "$(", "<(", ">(", "(" or, for arithmetic, "((": the closing parentheses are
// consumed as well.
void Reader::Nested(bool arithmetic) {
  // Expects the position just after the opening parentheses. The commands found go to the same
  // `out_` as those of the outer line.
  out_->compound = true;
  if (depth_ >= kMaxDepth) {
    out_->incomplete = true;
    // Moving to the end stops the loops of all the outer readers; `incomplete` records that the
    // rest was not read.
    i_ = s_.size();
    return;
  }
  // The inner reader works on the same text, so its position is handed over before the call and
  // taken back after it.
  Reader inner(s_, out_, depth_ + 1);
  inner.Seek(i_);
  inner.List(true);
  i_ = inner.Position();
  // In "$((1+2))" the list consumes the first ")" and this takes the second.
  if (arithmetic && At() == ')') ++i_;
}

// The text of a backquote, read as a line of its own.
void Reader::Inner(std::string_view text) {
  out_->compound = true;
  if (depth_ >= kMaxDepth) {
    out_->incomplete = true;
    return;
  }
  // This text is a string of its own, read from its start, so the position in the outer line is
  // left alone.
  Reader inner(text, out_, depth_ + 1);
  inner.List(false);
}

void Reader::SingleQuoted(WordBuilder* b) {
  ++i_;
  // A backslash means nothing between single quotes, so the next quote ends the string. Without
  // one, the rest of the text becomes part of the word and the line is marked incomplete.
  const size_t close = s_.find('\'', i_);
  if (close == std::string_view::npos) {
    out_->incomplete = true;
    b->AddAll(s_.substr(i_), kQuoted);
    i_ = s_.size();
    return;
  }
  b->AddAll(s_.substr(i_, close - i_), kQuoted);
  i_ = close + 1;
}

void Reader::DoubleQuoted(WordBuilder* b) {
  ++i_;
  while (More()) {
    const char c = At();
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      const char n = At(1);
      // A backslash before a newline joins the lines and leaves nothing in the word.
      if (n == '\n') {
        i_ += 2;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        b->Add(n, kQuoted);
        i_ += 2;
      } else {
        // Before other characters the backslash stays, and the next round reads what follows:
        // "a\d" keeps all three characters.
        b->Add('\\', kQuoted);
        ++i_;
      }
    } else if (c == '$') {
      // Double quotes do not stop substitutions, so their commands still have to be read.
      Dollar(b);
    } else if (c == '`') {
      Backquote(b);
    } else {
      b->Add(c, kQuoted);
      ++i_;
    }
  }
  out_->incomplete = true;
}

// $'...': the escapes of ANSI-C quoting decoded as bash decodes them.
void Reader::AnsiC(WordBuilder* b) {
  i_ += 2;
  while (More()) {
    const char c = At();
    if (c == '\'') {
      ++i_;
      return;
    }
    // A backslash that is the last byte has nothing to escape and is kept.
    if (c != '\\' || i_ + 1 >= s_.size()) {
      b->Add(c, kQuoted);
      ++i_;
      continue;
    }
    const char e = At(1);
    i_ += 2;
    switch (e) {
      case 'a': b->Add('\a', kQuoted); break;
      case 'b': b->Add('\b', kQuoted); break;
      case 'e':
      case 'E': b->Add('\x1b', kQuoted); break;
      case 'f': b->Add('\f', kQuoted); break;
      case 'n': b->Add('\n', kQuoted); break;
      case 'r': b->Add('\r', kQuoted); break;
      case 't': b->Add('\t', kQuoted); break;
      case 'v': b->Add('\v', kQuoted); break;
      case '\\':
      case '\'':
      case '"':
      case '?': b->Add(e, kQuoted); break;
      case 'c':
        if (More()) {
          // Keeps the low five bits: \cA turns 0x41 into 0x01.
          b->Add(static_cast<char>(At() & 0x1f), kQuoted);
          ++i_;
        }
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The most digits each escape takes; fewer are accepted, and the first character that is
        // no hex digit ends the number.
        const int max = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        uint32_t v = 0;
        int n = 0;
        while (n < max && HexValue(At()) >= 0) {
          v = v * 16 + static_cast<uint32_t>(HexValue(At()));
          ++i_;
          ++n;
        }
        if (n == 0) {
          b->Add('\\', kQuoted);
          b->Add(e, kQuoted);
        } else if (e == 'x') {
          b->Add(static_cast<char>(v), kQuoted);
        } else {
          std::string utf8;
          AppendUTF8(&utf8, v);
          b->AddAll(utf8, kQuoted);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Up to three octal digits, the first already in `e`: \101 gives 1, then 8, then 65,
          // which is "A".
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int n = 1; n < 3 && At() >= '0' && At() <= '7'; ++n) {
            v = v * 8 + static_cast<uint32_t>(At() - '0');
            ++i_;
          }
          b->Add(static_cast<char>(v), kQuoted);
        } else {
          b->Add('\\', kQuoted);
          b->Add(e, kQuoted);
        }
    }
  }
  out_->incomplete = true;
}

// Skips to the unquoted `close` that ends a ${...} body or an array value (kToEnd: the whole
// text, where quotes are ordinary characters, as in a here-document), reading the substitutions
// on the way.
void Reader::SkipTo(int close) {
  // The text gathered here is thrown away; what counts is the new position and the commands that
  // the substitutions add to `out_`.
  WordBuilder scratch;
  const bool quotes = close != kToEnd;
  while (More()) {
    const char c = At();
    if (quotes && c == close) {
      ++i_;
      return;
    }
    if (c == '\\') {
      // Steps over the escaped character too, so that "\}" does not end a ${...} body.
      i_ += 2;
    } else if (quotes && c == '\'') {
      SingleQuoted(&scratch);
    } else if (quotes && c == '"') {
      DoubleQuoted(&scratch);
    } else if (c == '$') {
      Dollar(&scratch);
    } else if (c == '`') {
      Backquote(&scratch);
    } else {
      ++i_;
    }
  }
  // With kToEnd, reaching the end is the normal way out.
  if (quotes) out_->incomplete = true;
}

void Reader::Dollar(WordBuilder* b) {
  const size_t start = i_;
  const char n = At(1);
  if (n == '(') {
    const bool arithmetic = At(2) == '(';
    i_ += arithmetic ? 3 : 2;
    Nested(arithmetic);
  } else if (n == '{') {
    i_ += 2;
    SkipTo('}');
  } else if (n == '[') {  // old arithmetic form $[...]
    const size_t close = s_.find(']', i_);
    i_ = close == std::string_view::npos ? s_.size() : close + 1;
  } else if (IsNameStart(n)) {
    // Takes the longest name, as the shell does.
    i_ += 2;
    while (More() && IsNameChar(At())) ++i_;
  } else if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' ||
             n == '$' || n == '!') {
    // One character only: "$12" is "$1" followed by an ordinary "2".
    i_ += 2;
  } else {
    // A "$" that starts no expansion is plain text, and the word is not marked as expanding.
    b->Add('$', kQuoted);
    ++i_;
    return;
  }
  b->word.expands = true;
  // The expansion stays in the text as it was typed. Its bytes are marked so that Finish does not
  // take the "*" of "${a*}" for a glob.
  b->AddAll(s_.substr(start, i_ - start), kExpansion);
}

void Reader::Backquote(WordBuilder* b) {
  const size_t start = i_;
  ++i_;
  std::string inner;
  bool closed = false;
  while (More()) {
    const char c = At();
    if (c == '`') {
      ++i_;
      closed = true;
      break;
    }
    // Removes one level of escapes, so an escaped backquote becomes a real one when Inner reads
    // the text, and nested substitutions are found.
    if (c == '\\' && (At(1) == '`' || At(1) == '$' || At(1) == '\\')) {
      inner.push_back(At(1));
      i_ += 2;
      continue;
    }
    inner.push_back(c);
    ++i_;
  }
  if (!closed) out_->incomplete = true;
  // Runs even without a closing backquote, so the commands typed so far are still recorded.
  Inner(inner);
  b->word.expands = true;
  b->AddAll(s_.substr(start, i_ - start), kExpansion);
}

// Reads one word from the current position. It returns false, leaving the position and `w` alone,
// when no word starts there.
bool Reader::ReadWord(ShellWord* w) {
  const size_t start = i_;
  WordBuilder b;
  while (More()) {
    const char c = At();
    // Only at the start of a word; later on, "<" or ">" ends the word.
    if ((c == '<' || c == '>') && At(1) == '(' && i_ == start) {
      // Process substitution: its list runs, the word names a pipe.
      i_ += 2;
      Nested(false);
      b.word.expands = true;
      b.AddAll(s_.substr(start, i_ - start), kExpansion);
      continue;
    }
    if (EndsWord(c)) break;
    if (c == '(') {
      // An array value such as "a=(x y)" stays part of its word. Any other "(" ends the word and
      // is left for the caller.
      if (!b.word.text.empty() && b.word.text.back() == '=' &&
          IsAssignment(s_.substr(start, i_ - start))) {
        const size_t open = i_++;
        SkipTo(')');
        b.AddAll(s_.substr(open, i_ - open), kQuoted);
        continue;
      }
      break;
    }
    if (c == '\\') {
      if (At(1) == '\n') {
        i_ += 2;
      } else if (i_ + 1 < s_.size()) {
        b.Add(At(1), kQuoted);
        i_ += 2;
      } else {
        b.Add('\\', kQuoted);
        ++i_;
      }
    } else if (c == '\'') {
      SingleQuoted(&b);
    } else if (c == '"') {
      DoubleQuoted(&b);
    } else if (c == '$' && At(1) == '\'') {
      AnsiC(&b);
    } else if (c == '$' && At(1) == '"') {
      // Only the "$" is skipped; the next round finds the quote and reads the string.
      ++i_;  // locale translation: read as a double-quoted string
    } else if (c == '$') {
      Dollar(&b);
    } else if (c == '`') {
      Backquote(&b);
    } else {
      b.Add(c, kUnquoted);
      ++i_;
    }
  }
  // Judged by position, not by text: a pair of empty quotes is a word with no text and must still
  // count.
  if (i_ == start) return false;
  *w = b.Finish();
  // Finish does not fill `raw`, so the spelling with its quotes and escapes is copied here, after
  // the assignment that would overwrite it.
  w->raw = std::string(s_.substr(start, i_ - start));
  return true;
}

}  // namespace vusk::permission::internal::reading
