// What the speech tests share: archives written by Python's tarfile, the fake engine placed as
// an installed one would be, its records, and curl as the relay's client.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop::speechtest {

namespace fs = std::filesystem;

inline const std::string kTestData = VUSK_SPEECH_TESTDATA;
inline const std::string kFakeEngine = kTestData + "/fake_asr_engine.py";

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes `entries` (see testdata/make_tar.py) as a .tar.gz at `out`.
inline void MakeTar(const fs::path& out, const std::vector<json::Value>& entries) {
  const fs::path spec = out.string() + ".json";
  std::ofstream(spec) << json::Value(entries).dump();
  ASSERT_EQ(std::system(("python3 " + Quote(kTestData + "/make_tar.py") + " " + Quote(out.string()) + " " +
                         Quote(spec.string()))
                            .c_str()),
            0);
  fs::remove(spec);
}

inline json::Value File(const std::string& name, const std::string& data, int mode = 0644) {
  return {{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
inline json::Value Link(const std::string& type, const std::string& name, const std::string& link) {
  return {{"name", name}, {"type", type}, {"link", link}};
}
inline json::Value Dir(const std::string& name) { return {{"name", name}, {"type", "dir"}}; }
// The fake engine as the archive's executable.
inline json::Value Engine() {
  return {{"name", "asr-engine/asr-engine"}, {"type", "file"}, {"source", kFakeEngine}, {"mode", 0755}};
}

// The fake engine copied to <folder>/asr-engine (made), runnable; its path.
inline std::string PlaceEngine(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path exe = folder / "asr-engine";
  fs::copy_file(kFakeEngine, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return exe.string();
}

// Every request the fake engine in `folder` recorded, in order.
inline std::vector<json::Value> EngineRequests(const fs::path& folder) {
  std::vector<json::Value> out;
  std::ifstream in(folder / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::Value::parse(line));
  }
  return out;
}

struct CurlReply {
  int status = 0;
  std::string body;
};

// Runs curl with `args` (already quoted where needed); the status and the body it got.
inline CurlReply Curl(const std::string& args) {
  vusk::testing::TempDir tmp;
  const std::string out = (tmp.path() / "body").string();
  const std::string cmd = "curl -s --noproxy '*' --max-time 120 -o " + Quote(out) + " -w '%{http_code}' " + args;
  CurlReply reply;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    reply.status = std::atoi(std::string(buf, n).c_str());
  }
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  reply.body = ss.str();
  return reply;
}

// A file of `size` zero bytes that takes no disk space.
inline std::string SparseFile(const fs::path& path, uintmax_t size) {
  std::ofstream(path).close();
  fs::resize_file(path, size);
  return path.string();
}

}  // namespace vusk::desktop::speechtest
