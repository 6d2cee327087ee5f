// Splits a leading <think>…</think> block off the answer text of OpenAI-compatible streams,
// whose reasoning models put their reasoning there. Only a block at the very start counts; the
// markers may arrive cut across any number of deltas.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vusk::openai {

class ThinkSplitter {
 public:
  // (reasoning, text) of the next piece of answer text.
  std::pair<std::string, std::string> Push(std::string_view text);
  // What is still held back: (reasoning, text), one of them empty.
  std::pair<std::string, std::string> Flush();
  // Past the block (or sure there is none): Push hands all text on as answer text.
  bool Passing() const { return state_ == kPassthrough; }

 private:
  enum State { kProbe = 0, kInside = 1, kPassthrough = 2 };
  std::pair<std::string, std::string> ScanClose(std::string_view text);

  State state_ = kProbe;
  std::string buf_;
};

}  // namespace vusk::openai
