// A set-up console for tests: menu answers from queues (an empty queue cancels), typed lines
// from a string, output and errors captured.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/menu.h"
#include "internal/cli/setup_console.h"

namespace vusk::cli::testing_support {

// The menu callbacks capture `this`, and `con` points at members of the same object, so it can be
// neither copied nor used after its destruction.
class ScriptedConsole {
 public:
  explicit ScriptedConsole(std::string typed) : in_(std::move(typed)) {
    // open_memstream grows the buffer itself and brings the pointer and length up to date on a
    // flush or close.
    out_ = open_memstream(&out_buf_, &out_len_);
    err_ = open_memstream(&err_buf_, &err_len_);
    con.in = &in_;
    con.out = out_;
    con.err = err_;
    // Answers come from a string, so there is no terminal whose echo could be switched off.
    con.keyTTY = -1;
    con.listTimeout = std::chrono::seconds(5);
    con.pickOne = [this](std::string_view label, const std::vector<menuItem>& items) -> Result<int> {
      // The label and items are recorded before the queue is looked at, so a cancelled menu shows
      // up in the records too.
      labels.emplace_back(label);
      menus.push_back(items);
      if (one.empty()) return Error::New(std::string(kSelectionCancelled));
      int v = one.front();
      one.pop_front();
      return v;
    };
    con.pickMany = [this](std::string_view label,
                          const std::vector<menuItem>& items) -> Result<std::vector<int>> {
      labels.emplace_back(label);
      menus.push_back(items);
      if (many.empty()) return Error::New(std::string(kSelectionCancelled));
      std::vector<int> v = many.front();
      many.pop_front();
      return v;
    };
  }
  ~ScriptedConsole() {
    // Closing comes before freeing, since the stream may still write to its buffer until then.
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  ScriptedConsole(const ScriptedConsole&) = delete;
  ScriptedConsole& operator=(const ScriptedConsole&) = delete;

  // Returns all the output so far, not just what was added since the last call. The flush makes
  // buffer and length current.
  std::string Out() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

  setupConsole con;
  std::deque<int> one;
  std::deque<std::vector<int>> many;
  std::vector<std::string> labels;
  std::vector<std::vector<menuItem>> menus;

 private:
  std::istringstream in_;
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  size_t out_len_ = 0, err_len_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

}  // namespace vusk::cli::testing_support
