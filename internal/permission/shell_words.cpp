#include "internal/permission/shell_words.h"

#include <array>
#include <cstdint>

namespace vusk::permission::internal {
namespace {

// Nesting of substitutions and subshells read before the rest of a line is given up as unseen.
constexpr int kMaxDepth = 64;

// How a byte of a word's text came to be: typed outside quotes, quoted, or part of an expansion.
constexpr char kUnquoted = 'u';
constexpr char kQuoted = 'q';
constexpr char kExpansion = 'x';

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool EndsWord(char c) {
  return IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '<' ||
         c == '>';
}

bool IsReservedWord(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "!",    "{",  "}",     "if",    "then", "elif",   "else",     "fi",
      "do",   "done", "while", "until", "esac", "coproc", "function", "in"};
  for (std::string_view k : kWords) {
    if (k == w) return true;
  }
  return false;
}

// Reserved words whose following words up to the next separator name no command.
bool StartsHeader(std::string_view w) { return w == "for" || w == "select" || w == "case"; }

// NAME=, NAME+= or NAME[index]= typed without quotes in front.
bool IsAssignment(std::string_view raw) {
  if (raw.empty() || !IsNameStart(raw[0])) return false;
  size_t i = 1;
  while (i < raw.size() && IsNameChar(raw[i])) ++i;
  if (i < raw.size() && raw[i] == '[') {
    const size_t close = raw.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < raw.size() && raw[i] == '+') ++i;
  return i < raw.size() && raw[i] == '=';
}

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

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  // unquoted comma or ".." between them. One pass: the earliest opening counts, which may take
  // a word for an expansion that is none, never the other way round.
  bool Pair(char open, char close, bool need_list) const {
    const std::string& t = word.text;
    bool opened = false;
    bool list = !need_list;
    for (size_t i = 0; i < t.size(); ++i) {
      if (origin[i] != kUnquoted) continue;
      if (!opened) {
        opened = t[i] == open;
        continue;
      }
      if (t[i] == ',' || (t[i] == '.' && i + 1 < t.size() && t[i + 1] == '.')) list = true;
      if (t[i] == close && list && t[i - 1] != open) return true;
    }
    return false;
  }

  ShellWord Finish() {
    for (size_t i = 0; i < word.text.size(); ++i) {
      if (origin[i] == kUnquoted && (word.text[i] == '*' || word.text[i] == '?')) word.glob = true;
    }
    if (Pair('[', ']', false)) word.glob = true;
    if (Pair('{', '}', true)) word.braces = true;
    word.tilde = !word.text.empty() && word.text[0] == '~' && origin[0] == kUnquoted;
    return std::move(word);
  }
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
  void SkipTo(char close);
  bool Separator();

  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;  // <<-
    bool expands = false;     // an unquoted delimiter: the body's substitutions run
  };
  void HereBodies();
  void Expansions();

  std::string_view s_;
  size_t i_ = 0;
  ShellLine* out_;
  int depth_;
  std::vector<HereDoc> here_docs_;  // read after the end of the current line
};

void Reader::SkipBlanks() {
  while (More()) {
    if (IsBlank(At())) {
      ++i_;
    } else if (At() == '\\' && At(1) == '\n') {
      i_ += 2;
    } else {
      return;
    }
  }
}

void Reader::SkipComment() {
  while (More() && At() != '\n') ++i_;
}

// A list inside "$(", "<(", ">(", "(" or, for arithmetic, "((": the closing parentheses are
// consumed as well.
void Reader::Nested(bool arithmetic) {
  out_->compound = true;
  if (depth_ >= kMaxDepth) {
    out_->incomplete = true;
    i_ = s_.size();
    return;
  }
  Reader inner(s_, out_, depth_ + 1);
  inner.Seek(i_);
  inner.List(true);
  i_ = inner.Position();
  if (arithmetic && At() == ')') ++i_;
}

// The text of a backquote, read as a line of its own.
void Reader::Inner(std::string_view text) {
  out_->compound = true;
  if (depth_ >= kMaxDepth) {
    out_->incomplete = true;
    return;
  }
  Reader inner(text, out_, depth_ + 1);
  inner.List(false);
}

void Reader::SingleQuoted(WordBuilder* b) {
  ++i_;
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
      if (n == '\n') {
        i_ += 2;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        b->Add(n, kQuoted);
        i_ += 2;
      } else {
        b->Add('\\', kQuoted);
        ++i_;
      }
    } else if (c == '$') {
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
          b->Add(static_cast<char>(At() & 0x1f), kQuoted);
          ++i_;
        }
        break;
      case 'x':
      case 'u':
      case 'U': {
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

// Skips to the unquoted `close` that ends a ${...} body or an array value, reading the
// substitutions on the way.
void Reader::SkipTo(char close) {
  WordBuilder scratch;
  while (More()) {
    const char c = At();
    if (c == close) {
      ++i_;
      return;
    }
    if (c == '\\') {
      i_ += 2;
    } else if (c == '\'') {
      SingleQuoted(&scratch);
    } else if (c == '"') {
      DoubleQuoted(&scratch);
    } else if (c == '$') {
      Dollar(&scratch);
    } else if (c == '`') {
      Backquote(&scratch);
    } else {
      ++i_;
    }
  }
  out_->incomplete = true;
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
    i_ += 2;
    while (More() && IsNameChar(At())) ++i_;
  } else if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' ||
             n == '$' || n == '!') {
    i_ += 2;
  } else {
    b->Add('$', kQuoted);
    ++i_;
    return;
  }
  b->word.expands = true;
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
    if (c == '\\' && (At(1) == '`' || At(1) == '$' || At(1) == '\\')) {
      inner.push_back(At(1));
      i_ += 2;
      continue;
    }
    inner.push_back(c);
    ++i_;
  }
  if (!closed) out_->incomplete = true;
  Inner(inner);
  b->word.expands = true;
  b->AddAll(s_.substr(start, i_ - start), kExpansion);
}

bool Reader::ReadWord(ShellWord* w) {
  const size_t start = i_;
  WordBuilder b;
  while (More()) {
    const char c = At();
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
  if (i_ == start) return false;
  *w = b.Finish();
  w->raw = std::string(s_.substr(start, i_ - start));
  return true;
}

bool Reader::ReadRedirect(Redirect* r) {
  size_t j = i_;
  while (j < s_.size() && IsDigit(s_[j])) ++j;
  if (j == i_ && j < s_.size() && s_[j] == '{') {
    size_t k = j + 1;
    while (k < s_.size() && IsNameChar(s_[k])) ++k;
    if (k < s_.size() && s_[k] == '}' && k > j + 1) j = k + 1;
  }
  auto at = [&](size_t k) { return j + k < s_.size() ? s_[j + k] : '\0'; };
  std::string_view op;
  if (at(0) == '&' && at(1) == '>') {
    if (j != i_) return false;
    op = at(2) == '>' ? "&>>" : "&>";
  } else if (at(0) == '<') {
    if (at(1) == '(') return false;
    if (at(1) == '<') {
      op = at(2) == '<' ? "<<<" : (at(2) == '-' ? "<<-" : "<<");
    } else if (at(1) == '>') {
      op = "<>";
    } else if (at(1) == '&') {
      op = "<&";
    } else {
      op = "<";
    }
  } else if (at(0) == '>') {
    if (at(1) == '(') return false;
    if (at(1) == '>') {
      op = ">>";
    } else if (at(1) == '|') {
      op = ">|";
    } else if (at(1) == '&') {
      op = ">&";
    } else {
      op = ">";
    }
  } else {
    return false;
  }
  i_ = j + op.size();
  r->op = std::string(op);
  SkipBlanks();
  if (!ReadWord(&r->target)) {
    r->missing_target = true;
    out_->incomplete = true;
  } else if (op == "<<" || op == "<<-") {
    const bool quoted = r->target.raw.find_first_of("'\"\\") != std::string::npos;
    here_docs_.push_back({r->target.text, op == "<<-", !quoted});
  }
  return true;
}

// The bodies of the here-documents of the line just ended: their lines are data, not commands,
// up to the delimiter line; in a body with an unquoted delimiter the substitutions run.
void Reader::HereBodies() {
  for (const HereDoc& doc : here_docs_) {
    const size_t body = i_;
    size_t body_end = s_.size();
    while (More()) {
      size_t nl = s_.find('\n', i_);
      if (nl == std::string_view::npos) nl = s_.size();
      std::string_view line = s_.substr(i_, nl - i_);
      if (doc.strip_tabs) {
        while (line.starts_with('\t')) line.remove_prefix(1);
      }
      const size_t line_start = i_;
      i_ = nl < s_.size() ? nl + 1 : nl;
      if (line == doc.delimiter) {
        body_end = line_start;
        break;
      }
    }
    if (doc.expands && body_end > body && depth_ < kMaxDepth) {
      Reader inner(s_.substr(body, body_end - body), out_, depth_ + 1);
      inner.Expansions();
    }
  }
  here_docs_.clear();
}

// Reads only the substitutions of a text in which quotes are ordinary characters.
void Reader::Expansions() {
  WordBuilder scratch;
  while (More()) {
    const char c = At();
    if (c == '\\') {
      i_ += 2;
    } else if (c == '$') {
      Dollar(&scratch);
    } else if (c == '`') {
      Backquote(&scratch);
    } else {
      ++i_;
    }
  }
}

// Consumes a separator (; & | && || ;; |& newline ...) when one starts here.
bool Reader::Separator() {
  const char c = At();
  if (c == '\n' || c == ';' || c == '|' || (c == '&' && At(1) != '>')) {
    ++i_;
    const char n = At();
    if ((c == '&' && n == '&') || (c == '|' && (n == '|' || n == '&')) ||
        (c == ';' && (n == ';' || n == '&'))) {
      ++i_;
      if (c == ';' && n == ';' && At() == '&') ++i_;
    }
    return true;
  }
  return false;
}

void Reader::List(bool nested) {
  ShellCommand cur;
  bool header = false;  // inside a for, select or case header
  int skip = 0;         // words still to drop (the name after `function`)
  auto finish = [&] {
    if (!header && (!cur.words.empty() || !cur.assignments.empty() || !cur.redirects.empty())) {
      out_->commands.push_back(std::move(cur));
    }
    cur = ShellCommand();
    header = false;
    skip = 0;
  };
  while (true) {
    SkipBlanks();
    if (!More()) {
      if (nested) out_->incomplete = true;
      finish();
      return;
    }
    const char c = At();
    if (c == '#') {
      SkipComment();
      continue;
    }
    if (Separator()) {
      out_->compound = true;
      finish();
      if (c == '\n' && !here_docs_.empty()) HereBodies();
      continue;
    }
    if (c == '(') {
      finish();
      ++i_;
      const bool arithmetic = At() == '(';
      if (arithmetic) ++i_;
      Nested(arithmetic);
      continue;
    }
    if (c == ')') {
      finish();
      ++i_;
      if (nested) return;
      out_->compound = true;
      continue;
    }
    Redirect r;
    if (ReadRedirect(&r)) {
      cur.redirects.push_back(std::move(r));
      continue;
    }
    ShellWord w;
    if (!ReadWord(&w)) {
      ++i_;  // cannot happen for well-formed input; keep moving
      continue;
    }
    if (header) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (cur.words.empty()) {
      if (IsReservedWord(w.raw)) {
        out_->compound = true;
        if (w.raw == "function") skip = 1;
        continue;
      }
      if (StartsHeader(w.raw)) {
        out_->compound = true;
        header = true;
        continue;
      }
      if (IsAssignment(w.raw)) {
        cur.assignments.push_back(std::move(w));
        continue;
      }
    }
    cur.words.push_back(std::move(w));
  }
}

}  // namespace

bool Redirect::OpensFile() const {
  if (op == "<<" || op == "<<-" || op == "<<<") return false;
  if (op == ">&" || op == "<&") {
    if (target.Dynamic() || missing_target) return true;
    std::string_view t = target.text;
    if (t.ends_with('-')) t.remove_suffix(1);
    bool digits = true;
    for (char c : t) digits = digits && IsDigit(c);
    return !digits;
  }
  return true;
}

ShellLine ReadShellLine(std::string_view line) {
  ShellLine out;
  Reader reader(line, &out, 0);
  reader.List(false);
  if (out.commands.size() > 1) out.compound = true;
  return out;
}

std::string_view CommandName(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace vusk::permission::internal
