// The reader behind ReadShellLine, in two files: shell_words.cpp reads lists, redirections and
// here-documents, shell_word_scan.cpp reads words (quotes, escapes, expansions, substitutions).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/shell_words.h"

namespace vusk::permission::internal::reading {

// Nesting of substitutions and subshells read before the rest of a line is given up as unseen.
constexpr int kMaxDepth = 64;

// SkipTo reads to the end of its text.
constexpr int kToEnd = -1;

// How a byte of a word's text came to be: typed outside quotes, quoted, or part of an expansion.
constexpr char kUnquoted = 'u';
constexpr char kQuoted = 'q';
constexpr char kExpansion = 'x';

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
inline bool EndsWord(char c) {
  return IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '<' ||
         c == '>';
}

// NAME=, NAME+= or NAME[index]= typed without quotes in front.
bool IsAssignment(std::string_view raw);

// A word's text with the origin of every byte, from which the expansions are read at the end.
struct WordBuilder {
  ShellWord word;
  std::string origin;

  void Add(char c, char how) {
    word.text.push_back(c);
    origin.push_back(how);
  }
  void AddAll(std::string_view s, char how) {
    for (char c : s) Add(c, how);
  }

  // True when an unquoted `open` is followed by an unquoted `close` with, for braces, an
  // unquoted comma or ".." between them.
  bool Pair(char open, char close, bool need_list) const;
  // The word with its expansion notes.
  ShellWord Finish();
};

class Reader {
 public:
  Reader(std::string_view s, ShellLine* out, int depth) : s_(s), out_(out), depth_(depth) {}

  // Reads commands to the end or, when `nested`, through the ')' that closes the list.
  void List(bool nested);
  size_t Position() const { return i_; }
  void Seek(size_t i) { i_ = i; }

 private:
  bool More() const { return i_ < s_.size(); }
  char At(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void SkipBlanks();
  void SkipComment();
  bool ReadWord(ShellWord* w);
  bool ReadRedirect(Redirect* r);
  void Nested(bool arithmetic);
  void Inner(std::string_view text);
  void SingleQuoted(WordBuilder* b);
  void DoubleQuoted(WordBuilder* b);
  void AnsiC(WordBuilder* b);
  void Dollar(WordBuilder* b);
  void Backquote(WordBuilder* b);
  void SkipTo(int close);
  bool Separator();
  bool StartsCompound() const;

  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;  // <<-
    bool expands = false;     // an unquoted delimiter: the body's substitutions run
  };
  void HereBodies();

  std::string_view s_;
  size_t i_ = 0;
  ShellLine* out_;
  int depth_;
  std::vector<HereDoc> here_docs_;  // read after the end of the current line
};

}  // namespace vusk::permission::internal::reading
