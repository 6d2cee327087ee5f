// The visible text of raw HTML inside a lawyer's Markdown. A small tokenizer (text, start, end and
// self-closing tags with attributes, comments, doctypes; character references decoded in text)
// is enough: nothing is rendered, only text that a reader of the page would see is kept, and the
// content of script-like elements never reaches a delivered document.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "desktop/delivery/legal_document_model.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// kComment covers whatever the callers discard: comments, doctypes, "<?" constructs, malformed end
// tags and a tag cut off by the end of the input.
enum class TokenKind { kText, kStart, kEnd, kSelfClosing, kComment };

// Owns its strings, so a token stays valid after the tokenizer moves on. A kComment token has
// neither text nor attributes, and text inside a raw-text element is kept as written, with its
// references not decoded.
struct Token {
  TokenKind kind = TokenKind::kText;
  std::string text;  // decoded text, or the lower-case tag name
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower-cased, values decoded
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Looked up by the whole name between "&" and ";", case included: "&amp;" is decoded, "&AMP;"
// stays as it is.
constexpr std::pair<std::string_view, std::string_view> kNamedReferences[] = {
    {"amp", "&"},       {"lt", "<"},       {"gt", ">"},        {"quot", "\""},     {"apos", "'"},
    {"nbsp", "\u00a0"}, {"copy", "©"},     {"reg", "®"},       {"mdash", "—"},     {"ndash", "–"},
    {"hellip", "…"},    {"ldquo", "“"},    {"rdquo", "”"},     {"lsquo", "‘"},     {"rsquo", "’"},
    {"middot", "·"},    {"times", "×"},    {"yen", "¥"},       {"sect", "§"},      {"para", "¶"},
    {"ensp", "\u2002"}, {"emsp", "\u2003"}, {"thinsp", "\u2009"}, {"bull", "•"},    {"trade", "™"},
};

// Decodes character references ("&amp;", "&#x4E2D;", "&#20013;"); an unknown one stays as written.
std::string DecodeReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    // Only a ";" at most 12 bytes after the "&" ends a reference, so a bare "&" in prose does not
    // pair with a distant semicolon. The longest code point in hexadecimal, "&#x10FFFF;", has its
    // ";" 9 bytes on.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Tested before the multiplication: value is then at most 0x10FFFF, and sixteen times that
        // plus a digit still fits in 32 bits.
        if (d < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (ok) {
        // NUL, surrogates and values past Unicode become U+FFFD, as browsers show them.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        AppendRune(out, static_cast<int32_t>(value));
        done = true;
      }
    } else {
      for (const auto& [from, to] : kNamedReferences) {
        if (name == from) {
          out += to;
          done = true;
          break;
        }
      }
    }
    if (done) {
      // Jumps past the reference, so its result is never decoded again: "&amp;lt;" gives the text
      // "&lt;".
      i = semi + 1;
    } else {
      // Copies only the "&" and resumes right after it, since another reference may begin before
      // the same ";": "&foo&amp;" gives "&foo&".
      out += s[i++];
    }
  }
  return out;
}

// Elements whose content is raw text: a "<" inside them opens no tag.
bool IsRawTextElement(std::string_view name) {
  for (std::string_view raw : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}) {
    if (name == raw) return true;
  }
  return false;
}

// Walks the input once. The input is only viewed, so it must outlive the tokenizer. A raw-text
// start tag found by Tag() sets raw_end_, which makes the next call of Next() take the element's
// content as one text token.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}

  // The next token, or nothing at the end of the input.
  std::optional<Token> Next() {
    if (!raw_end_.empty()) return RawText();
    if (pos_ >= in_.size()) return std::nullopt;
    if (in_[pos_] == '<') {
      // When Tag() returns nothing it has left pos_ on the "<", and the text branch below takes
      // over.
      if (auto tag = Tag()) return tag;
    }
    const size_t start = pos_;
    // The search starts one byte later so that a "<" that opens no tag becomes part of the text
    // and pos_ always advances: "3 < 5" gives "3 " and then "< 5".
    pos_ = in_.find('<', pos_ + 1);
    if (pos_ == std::string_view::npos) pos_ = in_.size();
    return Token{TokenKind::kText, DecodeReferences(in_.substr(start, pos_ - start)), {}};
  }

 private:
  std::optional<Token> RawText() {
    const std::string closing = "</" + raw_end_;
    // The end tag may be written in any case, so the search runs on a lower-case copy. Its offsets
    // are used on the original input, so lowering must not change the length.
    const std::string lower = ToLowerASCII(in_.substr(pos_));
    size_t end = lower.find(closing);
    // Without an end tag, the rest of the input is the element's content.
    if (end == std::string::npos) end = lower.size();
    const std::string_view text = in_.substr(pos_, end);
    pos_ += end;
    // Must be cleared before the call of Next() below, which would otherwise come straight back
    // here.
    raw_end_.clear();
    if (text.empty()) return Next();
    return Token{TokenKind::kText, std::string(text), {}};
  }

  // A tag, comment or doctype at `pos_`; nothing when "<" opens none (then it is text).
  std::optional<Token> Tag() {
    const std::string_view rest = in_.substr(pos_);
    // Tested before the general "<!" case, because a comment may contain ">" and ends only at
    // "-->".
    if (rest.starts_with("<!--")) {
      const size_t end = rest.find("-->", 4);
      pos_ = end == std::string_view::npos ? in_.size() : pos_ + end + 3;
      return Token{TokenKind::kComment, "", {}};
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") ||
        (rest.starts_with("</") && rest.size() > 2 && !std::isalpha(static_cast<unsigned char>(rest[2])))) {
      const size_t end = rest.find('>');
      pos_ = end == std::string_view::npos ? in_.size() : pos_ + end + 1;
      return Token{TokenKind::kComment, "", {}};
    }
    const bool closing = rest.starts_with("</");
    size_t i = closing ? 2 : 1;
    // A tag name starts with an ASCII letter. For input such as "< 5" or "<5" nothing is consumed
    // and the caller treats it as text.
    if (i >= rest.size() || !std::isalpha(static_cast<unsigned char>(rest[i]))) return std::nullopt;
    Token token{closing ? TokenKind::kEnd : TokenKind::kStart, "", {}};
    while (i < rest.size() && !IsAsciiSpace(rest[i]) && rest[i] != '/' && rest[i] != '>') {
      token.text += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
      ++i;
    }
    bool self_closing = false;
    while (i < rest.size() && rest[i] != '>') {
      if (IsAsciiSpace(rest[i])) {
        ++i;
        continue;
      }
      if (rest[i] == '/') {
        // Only a "/" directly before ">" makes the tag self-closing; a stray one between
        // attributes is skipped.
        self_closing = i + 1 < rest.size() && rest[i + 1] == '>';
        ++i;
        continue;
      }
      std::string name;
      while (i < rest.size() && !IsAsciiSpace(rest[i]) && rest[i] != '/' && rest[i] != '>' && rest[i] != '=') {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
        ++i;
      }
      if (name.empty()) name += rest[i++];  // a stray "=": one-character name, as browsers read it
      while (i < rest.size() && IsAsciiSpace(rest[i])) ++i;
      std::string value;
      if (i < rest.size() && rest[i] == '=') {
        ++i;
        while (i < rest.size() && IsAsciiSpace(rest[i])) ++i;
        // Inside quotes ">" does not end the tag. If the closing quote is missing, the value takes
        // the rest of the input and the tag is dropped below as cut off.
        if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
          const char quote = rest[i++];
          const size_t end = rest.find(quote, i);
          const size_t stop = end == std::string_view::npos ? rest.size() : end;
          value = DecodeReferences(rest.substr(i, stop - i));
          i = end == std::string_view::npos ? rest.size() : end + 1;
        } else {
          // An unquoted value may contain "/", so a path such as href=a/b stays whole.
          const size_t start = i;
          while (i < rest.size() && !IsAsciiSpace(rest[i]) && rest[i] != '>') ++i;
          value = DecodeReferences(rest.substr(start, i - start));
        }
      }
      // Duplicates are kept in written order; an attribute without "=" has an empty value.
      token.attributes.emplace_back(std::move(name), std::move(value));
    }
    if (i >= rest.size()) {  // a tag cut off by the end of the input is dropped
      pos_ = in_.size();
      return Token{TokenKind::kComment, "", {}};
    }
    pos_ += i + 1;
    if (self_closing && !closing) token.kind = TokenKind::kSelfClosing;
    if (token.kind == TokenKind::kStart && IsRawTextElement(token.text)) raw_end_ = token.text;
    return token;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string raw_end_;  // set after a raw-text element's start tag: its name
};

bool IsHiddenElement(std::string_view name) {
  for (std::string_view hidden : {"embed", "head", "iframe", "object", "script", "style", "template"}) {
    if (name == hidden) return true;
  }
  return false;
}

// Table cells are included, so each cell's text lands on its own line. The array size must follow
// the list: a spare slot would be an empty name that matches an empty argument.
bool IsLineBreakingElement(std::string_view name) {
  static constexpr std::array<std::string_view, 30> kNames = {
      "address", "article", "aside", "blockquote", "br", "dd", "div", "dl", "dt", "figcaption",
      "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr",
      "li", "main", "nav", "p", "pre", "section", "table", "td", "th", "tr"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Each line with its runs of white space made one space and trimmed; empty lines dropped.
std::string NormalizeLines(std::string text) {
  std::string nbsp_free;
  nbsp_free.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A no-break space is two bytes in UTF-8, hence the two-byte comparison and the extra step. It
    // becomes a plain space first, so that it is collapsed and trimmed like one.
    if (text.compare(i, 2, "\u00a0") == 0) {
      nbsp_free += ' ';
      ++i;
    } else {
      nbsp_free += text[i];
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // "<=" lets the part after the last newline be handled too; start then becomes size + 1 and the
  // loop ends. "a  b\n\n c" gives "a b\nc".
  while (start <= nbsp_free.size()) {
    size_t end = nbsp_free.find('\n', start);
    if (end == std::string::npos) end = nbsp_free.size();
    std::vector<std::string> words;
    for (std::string_view word : SplitFields(std::string_view(nbsp_free).substr(start, end - start))) {
      words.emplace_back(word);
    }
    if (!words.empty()) lines.push_back(Join(words, " "));
    start = end + 1;
  }
  return Join(lines, "\n");
}

}  // namespace

// Joins the text outside hidden elements and breaks lines at block tags: "<p>A</p><p>B</p>" gives
// "A\nB". Fails if a hidden element is still open at the end.
Result<std::string> safeVisibleHTMLText(std::string_view html) {
  Tokenizer tokenizer(html);
  std::string out;
  std::string hidden;  // the open hidden element's name, or empty
  int hidden_depth = 0;
  bool seen_text = false;
  while (auto token = tokenizer.Next()) {
    if (!hidden.empty()) {
      // Only tags of the hidden element's own name count, so a nested <object> does not end the
      // outer one early.
      if (token->kind == TokenKind::kStart && token->text == hidden) ++hidden_depth;
      if (token->kind == TokenKind::kEnd && token->text == hidden && --hidden_depth == 0) hidden.clear();
      continue;
    }
    switch (token->kind) {
      case TokenKind::kText:
        out += token->text;
        if (!TrimSpace(token->text).empty()) seen_text = true;
        break;
      case TokenKind::kStart:
        if (IsHiddenElement(token->text)) {
          hidden = token->text;
          hidden_depth = 1;
          break;
        }
        [[fallthrough]];
      case TokenKind::kEnd:
      case TokenKind::kSelfClosing:
        // Start and end tags both break the line, but no break is added before the first visible
        // text or directly after another break.
        if (IsLineBreakingElement(token->text) && seen_text && !out.ends_with('\n')) out += '\n';
        break;
      case TokenKind::kComment:
        break;
    }
  }
  // Everything after the open tag was skipped, so returning the text would silently lose the rest.
  if (!hidden.empty()) return Error::New("未闭合的 <" + hidden + "> 标签");
  return NormalizeLines(std::move(out));
}

std::string safeVisibleInlineHTML(std::string_view html) {
  Tokenizer tokenizer(html);
  std::string out;
  while (auto token = tokenizer.Next()) {
    if (token->kind == TokenKind::kText) {
      out += token->text;
      continue;
    }
    if (token->kind != TokenKind::kStart && token->kind != TokenKind::kSelfClosing) continue;
    if (token->text == "br") {
      out += '\n';
    } else if (token->text == "hr") {
      out += "\n——\n";
    } else if (token->text == "img") {
      std::string alt;
      for (const auto& [name, value] : token->attributes) {
        // The first alt counts, even when it is blank; a blank or absent one gives "[图片：图片]".
        if (name == "alt") {
          alt = std::string(TrimSpace(value));
          break;
        }
      }
      out += "[图片：" + (alt.empty() ? std::string("图片") : alt) + "]";
    }
  }
  return out;
}

}  // namespace vusk::desktop
