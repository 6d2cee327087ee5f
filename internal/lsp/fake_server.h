// Test helper: the scripted language server of testdata/fake_lsp.py, its log, and a way to start
// it as a client or as a manager's server.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/lsp/client.h"
#include "internal/lsp/lsp.h"
#include "tests/support/temp_dir.h"

namespace vusk::lsp::testing {

// The real python3 executable (not a version-manager shim, which needs the real HOME); empty
// when there is none.
inline std::string PythonPath() {
  FILE* p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r");
  if (p == nullptr) return "";
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string FakeScript() { return std::string(VUSK_LSP_TESTDATA) + "/fake_lsp.py"; }

// Timings short enough for tests that wait on purpose.
inline ClientTimings FastTimings() {
  ClientTimings t;
  t.retry_wait = std::chrono::milliseconds(5);
  t.diag_poll = std::chrono::milliseconds(5);
  t.diag_wait = std::chrono::seconds(20);
  return t;
}

// The arguments that start the fake server logging to `log`, followed by `flags`.
inline std::vector<std::string> FakeArgs(const std::string& log,
                                         const std::vector<std::string>& flags = {}) {
  std::vector<std::string> args = {FakeScript(), "--log", log};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// The log's entries, one JSON object per line.
inline std::vector<json::Value> ReadLog(const std::string& log) {
  std::vector<json::Value> out;
  std::string text = vusk::testing::ReadFile(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto v = json::Parse(std::string_view(text).substr(start, nl - start));
    if (v.ok()) out.push_back(*v);
    start = nl + 1;
  }
  return out;
}

// The document versions the server received, in order.
inline std::vector<int64_t> LoggedVersions(const std::string& log) {
  std::vector<int64_t> out;
  for (const json::Value& e : ReadLog(log)) {
    if (e.contains("version")) out.push_back(e["version"].get<int64_t>());
  }
  return out;
}

inline std::vector<std::string> LoggedMethods(const std::string& log) {
  std::vector<std::string> out;
  for (const json::Value& e : ReadLog(log)) {
    if (e.contains("method")) out.push_back(e["method"].get<std::string>());
  }
  return out;
}

}  // namespace vusk::lsp::testing
