// The real `vusk` in a received case folder, or with a home, whose configuration file was made to
// hang, exhaust or crash whatever reads it: the program reports the file and goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_job.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;

struct Ran {
  bool ended = false;  // within the deadline
  int status = 0;
  std::string output;  // standard output and error together
};

// `vusk <args>` in `cwd` with HOME at `home`, stdin from /dev/null.
Ran RunVusk(const std::vector<std::string>& args, const fs::path& home, const fs::path& cwd) {
  Ran ran;
  std::FILE* out = std::tmpfile();
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  testing::SpawnSpec spec;
  spec.argv = {VUSK_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=dumb"};
  spec.cwd = cwd.string();
  spec.in = in;
  spec.out = spec.err = ::fileno(out);
  const pid_t pid = testing::SpawnChild(spec);
  ::close(in);
  ran.ended = testing::WaitChild(pid, &ran.status, 0, std::chrono::seconds(60));
  std::rewind(out);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) ran.output.append(buf, n);
  std::fclose(out);
  return ran;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Repeat(const std::string& part, int n, const std::string& sep) {
  std::string out = part;
  for (int i = 1; i < n; ++i) out += sep + part;
  return out;
}

TEST(HostileConfigFile, DoctorReportsItAndGoesOn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reported;  // in the doctor's warning about the file
    bool project_only = false;  // the user's own file may be that
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "FIFO"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ""},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, ""},
      {"a key of 200,000 parts",
       [](const fs::path& p) {
         WriteText(p, Repeat("a", 200000, ".") + " = 1\n");
       },
       "a dotted key has more than 256 parts"},
      {"a table header of 150,000 parts",
       [](const fs::path& p) {
         WriteText(p, "[" + Repeat("'x'", 150000, " . ") + "]\n");
       },
       "a dotted key has more than 256 parts"},
      {"arrays nested 100,000 deep",
       [](const fs::path& p) {
         WriteText(p, "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n");
       },
       "nested"},
      {"2 MiB of small tables",
       [](const fs::path& p) {
         std::string text;
         for (int i = 0; text.size() < (2u << 20); ++i) text += "k" + std::to_string(i) + " = { a = 1 }\n";
         WriteText(p, text);
       },
       "larger than 1048576 bytes", true},
  };
  for (const Case& c : cases) {
    for (const bool project : {true, false}) {
      if (c.project_only && !project) continue;
      SCOPED_TRACE(std::string(c.what) + (project ? " as the case folder's vusk.toml" : " as the user's config.toml"));
      testing::TempDir dir;
      fs::create_directories(dir / "home/.vusk");
      fs::create_directories(dir / "case");
      c.make(project ? dir / "case/vusk.toml" : dir / "home/.vusk/config.toml");
      const Ran ran = RunVusk({"doctor"}, dir / "home", dir / "case");
      ASSERT_TRUE(ran.ended) << ran.output;
      ASSERT_TRUE(WIFEXITED(ran.status)) << "ended by signal " << WTERMSIG(ran.status);
      EXPECT_EQ(WEXITSTATUS(ran.status), 0) << ran.output;
      EXPECT_NE(ran.output.find("warning: config "), std::string::npos) << ran.output;
      EXPECT_NE(ran.output.find(c.reported), std::string::npos) << ran.output;
    }
  }
}

// A user configuration that is there but cannot be read (a link loop left by a dotfiles tool)
// holds the user's rules and keys: a run stops and names it instead of going on with the
// built-in defaults as though the file were missing.
TEST(HostileConfigFile, AnUnreadableUserFileStopsARun) {
  testing::TempDir dir;
  fs::create_directories(dir / "home/.vusk");
  fs::create_directories(dir / "case");
  fs::create_symlink("config.toml", dir / "home/.vusk/config.toml");
  const Ran ran = RunVusk({"run", "你好"}, dir / "home", dir / "case");
  ASSERT_TRUE(ran.ended) << ran.output;
  ASSERT_TRUE(WIFEXITED(ran.status)) << "ended by signal " << WTERMSIG(ran.status);
  EXPECT_NE(WEXITSTATUS(ran.status), 0) << ran.output;
  EXPECT_NE(ran.output.find("config.toml: too many levels of symbolic links"), std::string::npos)
      << ran.output;
  EXPECT_EQ(ran.output.find("deepseek"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace vusk::cli
