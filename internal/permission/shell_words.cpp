/*
 * Cuts a shell line into simple commands with one loop that tries, in this order, blanks,
 * comments, separators, parentheses, redirections and words. What it reads gathers in a current
 * command, which a separator, a parenthesis or the end of the text moves to the result.
 * Here-documents are queued when their operator is read, and their bodies are consumed only after
 * the newline that ends that line. A body that expands goes to a second reader, which adds the
 * commands it finds to the same result.
 */
#include "internal/permission/shell_words.h"

#include <array>
#include <utility>

#include "internal/permission/shell_reader.h"

namespace vusk::permission::internal {
namespace reading {
namespace {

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

}  // namespace

// Works on the raw text, so a quote inside the name makes the word an ordinary one. For `a[0]+=x`
// the name ends at 1, the subscript moves `i` to 4, the `+` to 5, and the `=` there decides.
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

// Works on the local index `j` and moves `i_` only once an operator is known, so after false the
// caller can read the same characters as a word. In `2>&1` the digit puts `j` at 1, the operator
// `>&` ends at 3, and `1` is the target.
bool Reader::ReadRedirect(Redirect* r) {
  size_t j = i_;
  while (j < s_.size() && IsDigit(s_[j])) ++j;
  // `{fd}>log` names a variable for the descriptor. An empty `{}` does not count, so it stays a
  // plain word.
  if (j == i_ && j < s_.size() && s_[j] == '{') {
    size_t k = j + 1;
    while (k < s_.size() && IsNameChar(s_[k])) ++k;
    if (k < s_.size() && s_[k] == '}' && k > j + 1) j = k + 1;
  }
  auto at = [&](size_t k) { return j + k < s_.size() ? s_[j + k] : '\0'; };
  std::string_view op;
  if (at(0) == '&' && at(1) == '>') {
    // `&>` takes no descriptor in front: the 2 of `echo 2&>f` is an argument and is left for the
    // word reader.
    if (j != i_) return false;
    op = at(2) == '>' ? "&>>" : "&>";
  } else if (at(0) == '<') {
    // `<(` opens a process substitution, which is part of a word and not a redirection.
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
  // The redirection is kept even without a target, so true is returned and the caller still
  // records it.
  if (!ReadWord(&r->target)) {
    r->missing_target = true;
    out_->incomplete = true;
  } else if (op == "<<" || op == "<<-") {
    // One quote or backslash anywhere in the delimiter makes the body literal. The raw text has to
    // be asked, because the quotes are already gone from `text`.
    const bool quoted = r->target.raw.find_first_of("'\"\\") != std::string::npos;
    here_docs_.push_back({r->target.text, op == "<<-", !quoted});
  }
  return true;
}

// The bodies of the here-documents of the line just ended: their lines are data, not commands,
// up to the delimiter line; in a body with an unquoted delimiter the substitutions run.
void Reader::HereBodies() {
  // The bodies follow one another in the order of their operators, so `i_` runs on from one
  // delimiter line to the start of the next body.
  for (const HereDoc& doc : here_docs_) {
    const size_t body = i_;
    // Without a delimiter line the body reaches to the end of the text.
    size_t body_end = s_.size();
    while (More()) {
      size_t nl = s_.find('\n', i_);
      if (nl == std::string_view::npos) nl = s_.size();
      std::string_view line = s_.substr(i_, nl - i_);
      // Tabs are dropped only for the comparison with the delimiter; the body itself is cut from
      // the text unchanged.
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
      inner.SkipTo(kToEnd);
    }
  }
  here_docs_.clear();
}

// Whether a brace group or subshell starts after the blanks here.
bool Reader::StartsCompound() const {
  size_t j = i_;
  while (j < s_.size() && IsBlank(s_[j])) ++j;
  if (j >= s_.size()) return false;
  if (s_[j] == '(') return true;
  // A brace glued to the next character, as in `{a,b}`, is a brace expansion and opens no group.
  return s_[j] == '{' && (j + 1 == s_.size() || IsBlank(s_[j + 1]) || s_[j + 1] == '\n');
}

// Consumes a separator (; & | && || ;; |& newline ...) when one starts here.
bool Reader::Separator() {
  // `&>` is left alone here because it starts a redirection, which the caller tries later.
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

// With `nested` set the list ends at its closing parenthesis, and running out of text first makes
// the line incomplete.
void Reader::List(bool nested) {
  ShellCommand cur;
  bool header = false;  // inside a for, select or case header
  int skip = 0;         // words still to drop (the name after `function`)
  bool after_coproc = false;  // the word after `coproc` may name the coprocess
  auto finish = [&] {
    if (!header && (!cur.words.empty() || !cur.assignments.empty() || !cur.redirects.empty())) {
      out_->commands.push_back(std::move(cur));
    }
    cur = ShellCommand();
    header = false;
    skip = 0;
    after_coproc = false;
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
      // `c` was taken before the separator was consumed, so it still tells a newline from a `;`.
      // The command is finished first, which lists `cat` ahead of the substitutions in its
      // here-document.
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
    // Redirections are tried before words; otherwise the 2 of `2>x` would become an argument.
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
    // The word is dropped only after it was read, so that substitutions in a header such as `for f
    // in $(ls)` are still found.
    if (header) continue;
    // `coproc NAME { ...; }`: the name is no command; `coproc cmd args` runs cmd.
    if (std::exchange(after_coproc, false) && cur.words.empty() && StartsCompound()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    // Reserved words and assignments count only before the command word: `echo if A=1` has three
    // plain words.
    if (cur.words.empty()) {
      if (IsReservedWord(w.raw)) {
        out_->compound = true;
        if (w.raw == "function") skip = 1;
        after_coproc = w.raw == "coproc";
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

}  // namespace reading

using reading::IsDigit;
using reading::Reader;

bool Redirect::OpensFile() const {
  if (op == "<<" || op == "<<-" || op == "<<<") return false;
  if (op == ">&" || op == "<&") {
    // A target known only at run time may turn out to be a file name, so it counts as one.
    if (target.Dynamic() || missing_target) return true;
    std::string_view t = target.text;
    // `>&-` leaves an empty string here, which passes as digits and opens no file; `>&file` fails
    // the digit test and does.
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

// The result is a view into `word` and lives no longer than its text. A word ending in a slash
// gives an empty name.
std::string_view CommandName(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace vusk::permission::internal
