// Helpers of the search and listing tests: running a real peer program (git, rg, bash) with a
// given environment and standard input, and collecting a tree's paths.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "internal/proc/command.h"
#include "internal/tool/tool.h"

namespace vusk::builtin::testutil {

struct RunOutput {
  std::string out;
  int code = -1;
};

// Runs `program` with `args` in `dir`, feeding `input` on its standard input.
inline RunOutput Run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const std::vector<std::string>& env,
                     const std::string& input = {}) {
  proc::Command cmd(program, args);
  cmd.dir = dir;
  cmd.env = env;
  cmd.stdin_mode = proc::Stdio::kPipe;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kNull;
  RunOutput r;
  if (!cmd.Start().ok()) return r;
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = write(cmd.StdinFd(), input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  cmd.CloseStdin();
  char buf[65536];
  while (true) {
    const ssize_t n = read(cmd.StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  auto st = cmd.Wait();
  if (st.ok()) r.code = st->code;
  return r;
}

// The text of a tool call, or "ERR " and the error's text.
inline std::string CallText(const tool::ToolPtr& t, const std::string& args,
                            const Context& ctx = Context::Background()) {
  tool::CallContext call;
  call.ctx = ctx;
  tool::CallResult r = t->Execute(call, args);
  return r.ok() ? r.Text : "ERR " + r.Err->Text();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vusk::builtin::testutil
