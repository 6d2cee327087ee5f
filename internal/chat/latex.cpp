/*
 * Rewrites formulas as plain Unicode in one pass over their code points. convertMath builds a
 * Converter, whose Convert walks the text, passes backslash commands to Command and lets Atom cut
 * out arguments, which go back through Convert one level deeper. Those parts are views into the
 * same formula, and the brace index made at construction relies on that. normalizeMath is a
 * separate, earlier step on whole Markdown text that only rewrites delimiters and line breaks.
 */
#include "internal/chat/latex.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

using Table = std::unordered_map<char32_t, char32_t>;

// Keys are command names without the backslash and are case-sensitive, so gamma and Gamma differ.
// They are views of string literals, which live as long as the program.
const std::unordered_map<std::u32string_view, std::string_view>& Symbols() {
  static const std::unordered_map<std::u32string_view, std::string_view> table = {
      {U"alpha", "α"}, {U"beta", "β"}, {U"gamma", "γ"}, {U"delta", "δ"}, {U"epsilon", "ε"},
      {U"varepsilon", "ε"}, {U"zeta", "ζ"}, {U"eta", "η"}, {U"theta", "θ"}, {U"vartheta", "ϑ"},
      {U"iota", "ι"}, {U"kappa", "κ"}, {U"lambda", "λ"}, {U"mu", "μ"}, {U"nu", "ν"},
      {U"xi", "ξ"}, {U"omicron", "ο"}, {U"pi", "π"}, {U"varpi", "ϖ"}, {U"rho", "ρ"},
      {U"varrho", "ϱ"}, {U"sigma", "σ"}, {U"varsigma", "ς"}, {U"tau", "τ"}, {U"upsilon", "υ"},
      {U"phi", "φ"}, {U"varphi", "ϕ"}, {U"chi", "χ"}, {U"psi", "ψ"}, {U"omega", "ω"},
      {U"Gamma", "Γ"}, {U"Delta", "Δ"}, {U"Theta", "Θ"}, {U"Lambda", "Λ"}, {U"Xi", "Ξ"},
      {U"Pi", "Π"}, {U"Sigma", "Σ"}, {U"Upsilon", "Υ"}, {U"Phi", "Φ"}, {U"Psi", "Ψ"},
      {U"Omega", "Ω"},
      {U"times", "×"}, {U"div", "÷"}, {U"cdot", "·"}, {U"ast", "∗"}, {U"star", "⋆"},
      {U"pm", "±"}, {U"mp", "∓"}, {U"oplus", "⊕"}, {U"ominus", "⊖"}, {U"otimes", "⊗"},
      {U"oslash", "⊘"}, {U"odot", "⊙"}, {U"circ", "∘"}, {U"bullet", "•"}, {U"setminus", "∖"},
      {U"leq", "≤"}, {U"le", "≤"}, {U"geq", "≥"}, {U"ge", "≥"}, {U"neq", "≠"}, {U"ne", "≠"},
      {U"equiv", "≡"}, {U"approx", "≈"}, {U"cong", "≅"}, {U"sim", "∼"}, {U"simeq", "≃"},
      {U"propto", "∝"}, {U"ll", "≪"}, {U"gg", "≫"}, {U"doteq", "≐"}, {U"asymp", "≍"},
      {U"leftarrow", "←"}, {U"rightarrow", "→"}, {U"to", "→"}, {U"gets", "←"},
      {U"leftrightarrow", "↔"}, {U"Leftarrow", "⇐"}, {U"Rightarrow", "⇒"},
      {U"Leftrightarrow", "⇔"}, {U"implies", "⇒"}, {U"iff", "⇔"}, {U"mapsto", "↦"},
      {U"uparrow", "↑"}, {U"downarrow", "↓"}, {U"longrightarrow", "⟶"},
      {U"longleftarrow", "⟵"},
      {U"sum", "∑"}, {U"prod", "∏"}, {U"coprod", "∐"}, {U"int", "∫"}, {U"iint", "∬"},
      {U"iiint", "∭"}, {U"oint", "∮"}, {U"nabla", "∇"}, {U"partial", "∂"}, {U"infty", "∞"},
      {U"surd", "√"},
      {U"in", "∈"}, {U"notin", "∉"}, {U"ni", "∋"}, {U"subset", "⊂"}, {U"supset", "⊃"},
      {U"subseteq", "⊆"}, {U"supseteq", "⊇"}, {U"cup", "∪"}, {U"cap", "∩"},
      {U"emptyset", "∅"}, {U"varnothing", "∅"},
      {U"forall", "∀"}, {U"exists", "∃"}, {U"nexists", "∄"}, {U"neg", "¬"}, {U"lnot", "¬"},
      {U"land", "∧"}, {U"wedge", "∧"}, {U"lor", "∨"}, {U"vee", "∨"},
      {U"angle", "∠"}, {U"perp", "⊥"}, {U"parallel", "∥"}, {U"mid", "∣"}, {U"nmid", "∤"},
      {U"triangle", "△"}, {U"square", "□"}, {U"diamond", "◇"}, {U"top", "⊤"}, {U"bot", "⊥"},
      {U"vdash", "⊢"}, {U"models", "⊨"}, {U"therefore", "∴"}, {U"because", "∵"},
      {U"ldots", "…"}, {U"dots", "…"}, {U"cdots", "⋯"}, {U"vdots", "⋮"}, {U"ddots", "⋱"},
      {U"prime", "′"}, {U"degree", "°"}, {U"deg", "°"}, {U"hbar", "ℏ"}, {U"ell", "ℓ"},
      {U"Re", "ℜ"}, {U"Im", "ℑ"}, {U"aleph", "ℵ"}, {U"wp", "℘"},
      {U"langle", "⟨"}, {U"rangle", "⟩"}, {U"lceil", "⌈"}, {U"rceil", "⌉"},
      {U"lfloor", "⌊"}, {U"rfloor", "⌋"}, {U"backslash", "\\"},
      {U"quad", "  "}, {U"qquad", "    "}, {U"space", " "}, {U"thinspace", " "},
      {U"lim", "lim"}, {U"sin", "sin"}, {U"cos", "cos"}, {U"tan", "tan"}, {U"log", "log"},
      {U"ln", "ln"}, {U"exp", "exp"}, {U"min", "min"}, {U"max", "max"}, {U"det", "det"},
      {U"gcd", "gcd"}, {U"dim", "dim"}, {U"ker", "ker"},
  };
  return table;
}

// The values are combining marks, which attach to the character before them.
const std::unordered_map<std::u32string_view, char32_t>& Accents() {
  static const std::unordered_map<std::u32string_view, char32_t> table = {
      {U"hat", 0x302}, {U"widehat", 0x302}, {U"bar", 0x304}, {U"overline", 0x304},
      {U"vec", 0x20D7}, {U"dot", 0x307}, {U"ddot", 0x308}, {U"tilde", 0x303},
      {U"widetilde", 0x303}, {U"acute", 0x301}, {U"grave", 0x300}, {U"check", 0x30C},
  };
  return table;
}

// Pairs characters by position and stops at the shorter string. Both strings must stay aligned: a
// character inserted in only one of them shifts every later pair.
Table Zip(std::u32string_view from, std::u32string_view to) {
  Table t;
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) t[from[i]] = to[i];
  return t;
}

// There is no entry for q or for capitals; a script containing one falls back to the "^" form as a
// whole.
const Table& SuperMap() {
  static const Table t = Zip(U"0123456789+-=()abcdefghijklmnoprstuvwxyz",
                             U"⁰¹²³⁴⁵⁶⁷⁸⁹⁺⁻⁼⁽⁾ᵃᵇᶜᵈᵉᶠᵍʰⁱʲᵏˡᵐⁿᵒᵖʳˢᵗᵘᵛʷˣʸᶻ");
  return t;
}

// Fewer letters exist as subscripts: b, for one, is missing, so "x_b" stays "x_b".
const Table& SubMap() {
  static const Table t =
      Zip(U"0123456789+-=()aehijklmnoprstuvx", U"₀₁₂₃₄₅₆₇₈₉₊₋₌₍₎ₐₑₕᵢⱼₖₗₘₙₒₚᵣₛₜᵤᵥₓ");
  return t;
}

// C, H, N, P, Q, R and Z sit outside the contiguous Unicode block of the other letters, so adding
// an offset to the letter would not do.
const Table& BlackboardCaps() {
  static const Table t = Zip(U"ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                             U"𝔸𝔹ℂ𝔻𝔼𝔽𝔾ℍ𝕀𝕁𝕂𝕃𝕄ℕ𝕆ℙℚℝ𝕊𝕋𝕌𝕍𝕎𝕏𝕐ℤ");
  return t;
}

bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Counts code points, not bytes: "π" is 1 although it takes two bytes.
size_t Length(std::string_view utf8) { return ToCodePoints(utf8).size(); }

// All or nothing: one character without an entry rejects the whole string, so raised and plain
// characters never mix. Empty input maps to an empty string, not to nullopt.
std::optional<std::string> mapAll(std::string_view s, const Table& table) {
  std::u32string out;
  for (char32_t c : ToCodePoints(s)) {
    auto it = table.find(c);
    if (it == table.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return FromCodePoints(out);
}

// With the superscript table "10" becomes "¹⁰", "q" becomes "^q" and "2q" becomes "^(2q)". The
// parentheses keep the extent of a longer script visible. An empty script adds nothing, not even
// the mark.
std::string Script(std::string_view s, const Table& table, const char* mark) {
  if (auto mapped = mapAll(s, table)) return *mapped;
  if (Length(s) == 1) return std::string(mark) + std::string(s);
  return std::string(mark) + "(" + std::string(s) + ")";
}

std::string superscript(std::string_view s) { return Script(s, SuperMap(), "^"); }
std::string subscript(std::string_view s) { return Script(s, SubMap(), "_"); }

// Unlike mapAll, this keeps characters without an entry, so "R2" gives "ℝ2".
std::string blackboard(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    auto it = BlackboardCaps().find(c);
    out.push_back(it == BlackboardCaps().end() ? c : it->second);
  }
  return FromCodePoints(out);
}

// Goes by length alone, so "12" is wrapped just like "a+b", while a single character or an empty
// string stays bare.
std::string Parenthesise(std::string s) { return Length(s) > 1 ? "(" + s + ")" : s; }

// Indexes 2, 3 and 4 are compared as text; others are set as a superscript before the sign, so "n"
// gives "ⁿ√x".
std::string renderSqrt(std::string_view idx, std::string arg) {
  arg = Parenthesise(std::move(arg));
  if (idx.empty() || idx == "2") return "√" + arg;
  if (idx == "3") return "∛" + arg;
  if (idx == "4") return "∜" + arg;
  return superscript(idx) + "√" + arg;
}

bool OneOf(std::u32string_view name, std::initializer_list<std::u32string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Deeper groups stay as written: a formula from a model may nest without end, and each level
// costs a frame of the stack.
constexpr int kMaxNesting = 64;

// One conversion of a whole formula. The closing brace of every "{" is found once, up front, so
// that a group at any depth is skipped without scanning it again.
class Converter {
 public:
  // Matches braces with a stack of open positions: for "{a{b}}" close_[0] is 5 and close_[2] is 4.
  // A stray "}" is ignored, and a "{" that never closes keeps kNone.
  explicit Converter(std::u32string_view whole) : whole_(whole), close_(whole.size(), kNone) {
    std::vector<size_t> open;
    for (size_t j = 0; j < whole.size(); ++j) {
      if (whole[j] == U'{') open.push_back(j);
      if (whole[j] == U'}' && !open.empty()) {
        close_[open.back()] = j;
        open.pop_back();
      }
    }
  }

  // s must be a slice of whole_, never a copy, because Atom works out absolute positions from its
  // address. Each branch moves i forward, which is what ends the loop.
  std::string Convert(std::u32string_view s, int depth) {
    if (depth > kMaxNesting) return FromCodePoints(s);
    std::string b;
    size_t i = 0;
    while (i < s.size()) {
      char32_t c = s[i];
      if (c == U'&' || c == U'~') {
        b += ' ';
        ++i;
      } else if (c == U'\\') {
        i = Command(b, s, i, depth);
      } else if (c == U'^' || c == U'_') {
        ++i;
        // The script is converted before it is mapped, so "^\alpha" looks up "α" and, finding no
        // raised form, gives "^α". Spaces are not skipped here: in "x^ 2" the script is the space
        // itself.
        std::string atom = Convert(Atom(s, i, false), depth + 1);
        b += c == U'^' ? superscript(atom) : subscript(atom);
      } else if (c == U'$' || c == U'{' || c == U'}') {
        // A bare group only loses its braces; its content is read by this same loop and costs no
        // nesting level.
        ++i;
      } else {
        tui::AppendRune(b, c);
        ++i;
      }
    }
    return b;
  }

 private:
  static constexpr size_t kNone = std::u32string_view::npos;

  // One argument starting at i: a braced group (without its braces), a command, or a character.
  std::u32string_view Atom(std::u32string_view s, size_t& i, bool skip_spaces) const {
    if (skip_spaces)
      while (i < s.size() && s[i] == U' ') ++i;
    if (i >= s.size()) return {};
    size_t start = i;
    if (s[i] == U'\\') {
      // An escaped symbol such as "\{" is a two-character argument. A lone backslash at the end
      // falls through and is returned by itself.
      if (i + 1 < s.size() && !IsLetter(s[i + 1])) {
        i += 2;
        return s.substr(start, 2);
      }
      ++i;
      while (i < s.size() && IsLetter(s[i])) ++i;
      // Only the command's name is taken: in "\frac\alpha2" the numerator is "\alpha" and the
      // denominator "2".
      return s.substr(start, i - start);
    }
    if (s[i] == U'{') {
      // close_ is indexed by position in the whole formula, so i is translated there and the
      // result back. For the part "a{b}" of "{a{b}}", i = 1 gives at = 2 and close_[2] = 4, which
      // is index 3 within the part.
      const size_t at = static_cast<size_t>(s.data() + i - whole_.data());
      // A group that does not close within this part runs to its end.
      const size_t close = close_[at] == kNone ? kNone : close_[at] - (at - i);
      if (close == kNone || close >= s.size()) {
        i = s.size();
        return s.substr(start + 1);
      }
      i = close + 1;
      return s.substr(start + 1, close - start - 1);
    }
    return s.substr(i++, 1);
  }

  // Handles the command whose backslash is at i, appends its text to b and returns the index of
  // the first character not consumed. That index is always beyond i, as Convert needs in order to
  // advance.
  size_t Command(std::string& b, std::u32string_view s, size_t i, int depth) {
    // A backslash at the very end is dropped.
    if (i + 1 >= s.size()) return s.size();
    char32_t next = s[i + 1];
    if (OneOf(std::u32string_view(&next, 1), {U" ", U"!", U",", U":", U";"})) {
      b += ' ';
      return i + 2;
    }
    // A LaTeX line break becomes two spaces, since the result has to stay on one line.
    if (next == U'\\') {
      b += "  ";
      return i + 2;
    }
    if (!IsLetter(next)) {
      b += FromCodePoints(std::u32string_view(&next, 1));
      return i + 2;
    }
    size_t end = i + 1;
    while (end < s.size() && IsLetter(s[end])) ++end;
    // Names consist of letters only, so "\frac12" is the command frac followed by the arguments 1
    // and 2.
    std::u32string_view name = s.substr(i + 1, end - i - 1);
    size_t at = end;
    // Only the command goes; the delimiter after it is still unread and Convert prints it, so
    // "\left(" gives "(".
    if (OneOf(name, {U"big", U"Big", U"bigg", U"Bigg", U"bigl", U"Bigl", U"bigr", U"Bigr",
                     U"left", U"right", U"limits", U"nolimits", U"textstyle", U"displaystyle"}))
      return at;
    if (OneOf(name, {U"begin", U"end"})) {
      // Called only to move at past the environment's name, which is not shown.
      Atom(s, at, true);
      return at;
    }
    if (OneOf(name, {U"frac", U"dfrac", U"tfrac"})) {
      // Both calls advance at, so the numerator has to be read in its own statement before the
      // denominator.
      std::string num = Parenthesise(Convert(Atom(s, at, true), depth + 1));
      std::string den = Parenthesise(Convert(Atom(s, at, true), depth + 1));
      b += num + "/" + den;
      return at;
    }
    if (name == U"sqrt") {
      std::u32string_view idx;
      if (at < s.size() && s[at] == U'[') {
        size_t close = s.find(U']', at + 1);
        // An unclosed "[" swallows the rest: "\sqrt[3" gives a bare "√".
        if (close == std::u32string_view::npos) {
          at = s.size();
        } else {
          idx = s.substr(at + 1, close - at - 1);
          at = close + 1;
        }
      }
      // The index is used as written, while the argument is converted.
      b += renderSqrt(FromCodePoints(idx), Convert(Atom(s, at, true), depth + 1));
      return at;
    }
    if (OneOf(name, {U"text", U"textrm", U"textbf", U"textit", U"mathrm", U"mathsf", U"mathtt",
                     U"mathbf", U"mathit", U"mathcal", U"operatorname"})) {
      // The argument is copied without conversion, so "\mathbf{x^2}" gives "x^2" with its caret.
      b += FromCodePoints(Atom(s, at, true));
      return at;
    }
    if (name == U"mathbb") {
      b += blackboard(Atom(s, at, true));
      return at;
    }
    if (auto it = Accents().find(name); it != Accents().end()) {
      std::u32string arg = ToCodePoints(Convert(Atom(s, at, true), depth + 1));
      std::u32string out;
      // The mark goes right after the first code point, so "\vec{ab}" puts the arrow on the a. An
      // empty argument yields the mark alone.
      if (!arg.empty()) out.push_back(arg[0]);
      out.push_back(it->second);
      if (arg.size() > 1) out.append(arg, 1);
      b += FromCodePoints(out);
      return at;
    }
    if (auto it = Symbols().find(name); it != Symbols().end()) {
      b += it->second;
      return at;
    }
    // An unknown command keeps its name and loses the backslash; its arguments are then read as
    // ordinary text.
    b += FromCodePoints(name);
    return at;
  }

  // Not owned: the formula's text must outlive the Converter.
  std::u32string_view whole_;
  std::vector<size_t> close_;  // index of the matching "}" for each "{", else kNone
};

}  // namespace

std::u32string ToCodePoints(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room. DecodeRune moves pos
  // forward.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(tui::DecodeRune(text, pos));
  return out;
}

std::string FromCodePoints(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) tui::AppendRune(out, r);
  return out;
}

std::string convertMath(std::u32string_view s) { return Converter(s).Convert(s, 0); }

// The temporary code points live until the end of this full expression, which covers the whole
// conversion.
std::string convertMathText(std::string_view formula) { return convertMath(ToCodePoints(formula)); }

std::string normalizeMath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool fenced = false, code = false, display = false;
  size_t i = 0;
  while (i < s.size()) {
    // The fence has to be tested before the single backtick, which would otherwise flip the code
    // flag three times.
    if (s.substr(i, 3) == "```") {
      out += "```";
      fenced = !fenced;
      i += 3;
      continue;
    }
    char c = s[i];
    if (c == '`') {
      if (!fenced) code = !code;
      out += c;
      ++i;
      continue;
    }
    if (fenced || code) {
      out += c;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      // An escaped backslash is consumed as a pair, so the "[" in "\\[2pt]" is not mistaken for
      // the start of a display formula.
      if (n == '(' || n == ')' || n == '[' || n == ']' || n == '\\') {
        if (n == '(' || n == ')') out += '$';
        if (n == '[' || n == ']') {
          out += "$$";
          // "\[" and "\]" set the state outright, whereas "$$" below, being the same at both ends,
          // has to toggle it.
          display = n == '[';
        }
        if (n == '\\') out += "\\\\";
        i += 2;
        continue;
      }
    }
    if (s.substr(i, 2) == "$$") {
      out += "$$";
      display = !display;
      i += 2;
      continue;
    }
    // MatchMath gives up at a line break, so a display formula spread over several lines is joined
    // with spaces here.
    out += c == '\n' && display ? ' ' : c;
    ++i;
  }
  return out;
}

}  // namespace vusk::chat
