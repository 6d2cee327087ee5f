/*
 * Turns terminal bytes into events by consuming pending_ from the front. Feed appends what was
 * read and loops, choosing DecodePaste or DecodeOne by in_paste_; a return of 0 means the bytes
 * are incomplete and stay for the next read. DecodeOne passes anything that starts with ESC to
 * DecodeEscape, which sets in_paste_ on the paste start marker and calls DecodeOne again for Alt
 * plus a key. Flush runs DecodeOne with final set, so that leftovers are settled instead of
 * waiting.
 */
#include "internal/tui/input.h"

#include <cstdlib>

#include "internal/tui/width.h"

namespace vusk::tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longer control sequences are not real keys; they are dropped whole.
constexpr size_t kMaxSequence = 256;

InputEvent Key(std::string name, std::string text = {}) {
  InputEvent e;
  e.key = std::move(name);
  e.text = std::move(text);
  return e;
}

// Modifier prefix from the xterm parameter (1 + shift·1 + alt·2 + ctrl·4 + meta·8).
std::string Modifiers(int param) {
  // A parameter of 0 or 1 means no modifiers. 6 gives bits 5, so "ctrl+shift+"; the order is
  // fixed, so that one combination has one name.
  int bits = param > 1 ? param - 1 : 0;
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & 2 || bits & 8) out += "alt+";
  if (bits & 1) out += "shift+";
  return out;
}

// Splits at ";" or ":", reads an empty field as 0 and skips other characters: "?1;2" gives {1, 2}.
// The result has at least one element even for an empty body, which lets DecodeEscape read v[0]
// unchecked.
std::vector<int> Params(std::string_view body) {
  std::vector<int> params;
  int value = 0;
  bool any = false;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      // Digits stop counting once the value reaches 100000, so it stays at or below 999999 and
      // cannot overflow.
      if (value < 100000) value = value * 10 + (c - '0');
      any = true;
    } else if (c == ';' || c == ':') {
      params.push_back(any ? value : 0);
      value = 0;
      any = false;
    }
  }
  params.push_back(any ? value : 0);
  return params;
}

const char* TildeKey(int code) {
  switch (code) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return nullptr;
  }
}

const char* LetterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return nullptr;
  }
}

// Name of a key given by its code point (CSI u and modifyOtherKeys encodings).
std::string CodepointKey(int code) {
  switch (code) {
    case 9: return "tab";
    case 13: return "enter";
    case 27: return "esc";
    case 32: return "space";
    case 127: return "backspace";
    default: break;
  }
  // Other codes, including the 0 of an empty parameter, give an empty name, and the callers then
  // emit no event.
  if (code > 32 && code < 0x110000) {
    std::string s;
    AppendRune(s, static_cast<char32_t>(code));
    return s;
  }
  return {};
}

// A single byte or code point typed without escape.
InputEvent PlainKey(char32_t rune, std::string_view bytes) {
  switch (rune) {
    case 0x0D: return Key("enter");
    case 0x09: return Key("tab");
    case 0x7F: case 0x08: return Key("backspace");
    case 0x1B: return Key("esc");
    case 0x00: return Key("ctrl+@");
    case 0x20: return Key("space", " ");
    default: break;
  }
  // 0x03 gives 'a' + 2, "ctrl+c". Enter, tab and backspace share this range and must be matched
  // first.
  if (rune < 0x20) return Key(std::string("ctrl+") + static_cast<char>('a' + rune - 1));
  if (rune >= 0x80 && rune < 0xA0) return Key("unknown");
  std::string text(bytes);
  return Key(text, text);
}

}  // namespace

std::vector<InputEvent> InputDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<InputEvent> out;
  while (!pending_.empty()) {
    size_t n = in_paste_ ? DecodePaste(out) : DecodeOne(false, out);
    if (n == 0) break;
    pending_.erase(0, n);
  }
  return out;
}

std::vector<InputEvent> InputDecoder::Flush() {
  std::vector<InputEvent> out;
  if (in_paste_) return out;  // a paste ends only with its end marker
  while (!pending_.empty()) {
    size_t n = DecodeOne(true, out);
    if (n == 0) n = 1;
    pending_.erase(0, n);
  }
  return out;
}

// Moves paste text into paste_ and emits a single event once the end marker is found. Without the
// marker the last 6 bytes stay behind: of 10 pending, 4 move.
size_t InputDecoder::DecodePaste(std::vector<InputEvent>& out) {
  size_t end = pending_.find(kPasteEnd);
  size_t take = end;
  if (end == std::string::npos) {
    // Keep what could be the start of the end marker for the next read.
    take = pending_.size() > kPasteEnd.size() ? pending_.size() - kPasteEnd.size() : 0;
    if (take == 0) return 0;
  }
  // Text past kMaxPaste is dropped but still counted as consumed, so the search for the end marker
  // goes on.
  size_t room = kMaxPaste - paste_.size();
  paste_.append(pending_, 0, take < room ? take : room);
  if (end == std::string::npos) return take;
  in_paste_ = false;
  InputEvent e;
  e.kind = InputEvent::Kind::Paste;
  // Terminals send line breaks in pastes as carriage returns; text copied from a Windows file
  // brings CR LF, which is one line break too.
  std::string text;
  text.reserve(paste_.size());
  for (size_t i = 0; i < paste_.size(); ++i) {
    // A CR before LF adds nothing, since the LF is copied on the next round. Working on the whole
    // paste also joins a CR LF pair that was split between two reads.
    if (paste_[i] != '\r') {
      text += paste_[i];
    } else if (i + 1 >= paste_.size() || paste_[i + 1] != '\n') {
      text += '\n';
    }
  }
  e.text = Sanitize(text);
  paste_.clear();
  out.push_back(std::move(e));
  return end + kPasteEnd.size();
}

size_t InputDecoder::DecodeOne(bool final, std::vector<InputEvent>& out) {
  unsigned char c = static_cast<unsigned char>(pending_[0]);
  if (c == 0x1B) return DecodeEscape(final, out);
  if (c < 0x80) {
    out.push_back(PlainKey(c, pending_.substr(0, 1)));
    return 1;
  }
  // A multi-byte character may be split across reads.
  size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (!final && pending_.size() < need) return 0;
  size_t pos = 0;
  char32_t rune = DecodeRune(pending_, pos);
  std::string bytes;
  AppendRune(bytes, rune);
  out.push_back(PlainKey(rune, bytes));
  return pos;
}

size_t InputDecoder::DecodeEscape(bool final, std::vector<InputEvent>& out) {
  std::string_view p = pending_;
  if (p.size() == 1) {
    if (!final) return 0;
    out.push_back(Key("esc"));
    return 1;
  }
  char kind = p[1];
  if (kind == '[') {
    size_t i = 2;
    while (i < p.size() && i < kMaxSequence) {
      unsigned char b = static_cast<unsigned char>(p[i]);
      if (b >= 0x40 && b <= 0x7E) break;
      if (b < 0x20 || b > 0x7E) {
        // Not a control sequence after all: Alt+[ and the rest as typed.
        out.push_back(Key("alt+[", "["));
        return 2;
      }
      ++i;
    }
    if (i >= kMaxSequence) return i;
    if (i >= p.size()) {
      if (!final) return 0;
      out.push_back(Key("alt+[", "["));
      return 2;
    }
    char fin = p[i];
    std::string_view body = p.substr(2, i - 2);
    size_t len = i + 1;
    // SGR mouse: "<0;10;5M" is a press of button 0 at x 9, y 4, as the terminal counts cells from
    // 1. A final "m" is a release.
    if (!body.empty() && body[0] == '<' && (fin == 'M' || fin == 'm')) {
      auto v = Params(body.substr(1));
      if (v.size() >= 3) {
        InputEvent e;
        e.kind = InputEvent::Kind::Mouse;
        e.button = v[0];
        e.x = v[1] > 0 ? v[1] - 1 : 0;
        e.y = v[2] > 0 ? v[2] - 1 : 0;
        e.press = fin == 'M';
        out.push_back(e);
      }
      return len;
    }
    auto v = Params(body);
    int mod = v.size() >= 2 ? v[1] : 1;
    if (fin == '~') {
      if (v[0] == 200) {
        in_paste_ = true;
        return len;
      }
      if (v[0] == 27 && v.size() >= 3) {  // modifyOtherKeys: CSI 27;mod;code~
        std::string name = CodepointKey(v[2]);
        if (!name.empty()) out.push_back(Key(Modifiers(v[1]) + name));
        return len;
      }
      if (const char* name = TildeKey(v[0])) out.push_back(Key(Modifiers(mod) + name));
      return len;
    }
    // The code comes first here, unlike the form above: "13;2u" is shift+enter.
    if (fin == 'u') {
      std::string name = CodepointKey(v[0]);
      if (!name.empty()) out.push_back(Key(Modifiers(mod) + name));
      return len;
    }
    if (fin == 'Z') {
      out.push_back(Key("shift+tab"));
      return len;
    }
    if (const char* name = LetterKey(fin)) out.push_back(Key(Modifiers(mod) + name));
    return len;  // focus reports and other sequences are not keys
  }
  if (kind == 'O') {
    if (p.size() < 3) {
      if (!final) return 0;
      out.push_back(Key("alt+O", "O"));
      return 2;
    }
    if (const char* name = LetterKey(p[2])) out.push_back(Key(name));
    return 3;
  }
  // Strings ended by BEL or ESC \. Only the "]" kind becomes a Reply; the others are consumed
  // without an event.
  if (kind == ']' || kind == 'P' || kind == '_') {
    for (size_t i = 2; i < p.size() && i < kMaxSequence; ++i) {
      size_t end = 0;
      if (p[i] == '\a') end = i + 1;
      if (p[i] == '\x1b' && i + 1 < p.size() && p[i + 1] == '\\') end = i + 2;
      if (end == 0) continue;
      if (kind == ']') {
        InputEvent e;
        e.kind = InputEvent::Kind::Reply;
        e.text = Sanitize(p.substr(2, i - 2));
        out.push_back(std::move(e));
      }
      return end;
    }
    if (p.size() >= kMaxSequence) return kMaxSequence;
    if (!final) return 0;
    return p.size();
  }
  // Only the first ESC is taken, as the second may open a sequence: ESC ESC [ A gives "esc", then
  // "up".
  if (kind == 0x1B) {
    out.push_back(Key("esc"));
    return 1;
  }
  // Alt (or Meta sent as ESC) followed by one key.
  std::vector<InputEvent> inner;
  // DecodeOne reads pending_ itself, so the rest is swapped in for the call and the full buffer is
  // put back before any return; Feed and Flush erase from it by the count returned. The next byte
  // is not ESC here, so this cannot nest further.
  std::string saved = pending_.substr(1);
  std::swap(pending_, saved);
  size_t n = DecodeOne(final, inner);
  std::swap(pending_, saved);
  // A character split after the ESC: both wait, so the Alt is not lost.
  if (n == 0) return 0;
  for (InputEvent& e : inner) {
    if (e.kind == InputEvent::Kind::Key) e.key = "alt+" + e.key;
    out.push_back(std::move(e));
  }
  return n + 1;
}

}  // namespace vusk::tui
