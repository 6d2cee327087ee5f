// Decodes the bytes a terminal sends into key, paste, mouse and reply events. Feed it whatever
// read() returned; incomplete sequences wait for the next read. A lone ESC is only known to be
// the Escape key when no more bytes follow: call Flush() after a short quiet period.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::tui {

struct InputEvent {
  enum class Kind { Key, Paste, Mouse, Reply };
  Kind kind = Kind::Key;
  // Key: a name such as "up", "ctrl+left", "alt+b", "enter", or the typed character itself.
  std::string key;
  // Key: the typed text for printable keys; Paste: the pasted text; Reply: the OSC payload.
  std::string text;
  // Mouse (SGR encoding): 0-based cell, button code as sent, press or release.
  int x = 0, y = 0, button = 0;
  bool press = false;

  bool operator==(const InputEvent&) const = default;
};

class InputDecoder {
 public:
  // A paste larger than this keeps its first bytes only.
  static constexpr size_t kMaxPaste = 16 << 20;

  std::vector<InputEvent> Feed(std::string_view bytes);
  std::vector<InputEvent> Flush();
  // Bytes of an unfinished key (a lone ESC, a cut sequence) wait outside a paste.
  bool Waiting() const { return !in_paste_ && !pending_.empty(); }

 private:
  // Decodes one event from the front of pending_; returns bytes consumed, 0 when incomplete.
  size_t DecodeOne(bool final, std::vector<InputEvent>& out);
  size_t DecodeEscape(bool final, std::vector<InputEvent>& out);
  size_t DecodePaste(std::vector<InputEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vusk::tui
