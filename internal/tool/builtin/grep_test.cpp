#include "internal/tool/builtin/grep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/tool/builtin/grep_source.h"
#include "internal/tool/builtin/ignore.h"
#include "internal/tool/builtin/ignore_test_support.h"
#include "internal/tool/builtin/ignore_walk.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

constexpr const char* kRg = "/usr/bin/rg";
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long PeakResidentBytes() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_maxrss * 1024;
}

std::string Call(const tool::ToolPtr& t, const json::Value& args,
                 const Context& ctx = Context::Background()) {
  return testutil::CallText(t, args.dump(), ctx);
}

std::vector<std::string> SortedLines(const std::string& text) {
  if (text == "(no matches)") return {};
  auto lines = testutil::Lines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Keeps the user's git settings out of both engines.
class GrepEnv : public ::testing::Test {
 protected:
  GrepEnv()
      : home_("HOME", (tmp_.path() / "home").string()),
        xdg_("XDG_CONFIG_HOME", (tmp_.path() / "home/xdg").string()),
        git_("GIT_CONFIG_GLOBAL", (tmp_.path() / "home/gitconfig").string()),
        rgcfg_("RIPGREP_CONFIG_PATH", std::nullopt) {}

  std::string Root() const { return (tmp_.path() / "repo").string(); }

  void GitInit() {
    fs::create_directories(tmp_.path() / "repo");
    ASSERT_EQ(testutil::Run("git", {"init", "-q", Root()}, tmp_.path().string(),
                            {"PATH=/usr/bin:/bin", "HOME=" + (tmp_.path() / "home").string()})
                  .code,
              0);
  }

  testing::TempDir tmp_;
  EnvOverride home_, xdg_, git_, rgcfg_;
};

TEST_F(GrepEnv, NativeResultsEqualRipgrep) {
  if (!fs::exists(kRg)) GTEST_SKIP() << "ripgrep is not installed";
  GitInit();
  const std::string r = Root();
  for (auto [rel, text] : std::vector<std::pair<std::string, std::string>>{
           {".git/info/exclude", "*.secret\n"},
           {".gitignore", "*.log\n!keep.log\nbuild/\n/top.txt\n"},
           {"a/.gitignore", "*.md\n!README.md\n/gen\n"},
           {"a/b/.gitignore", "!*.md\n"},
           {"x.log", "foo in log\n"},
           {"keep.log", "foo kept\n"},
           {"top.txt", "foo top\n"},
           {"sub/top.txt", "foo not top\n"},
           {"build/o.txt", "foo built\n"},
           {"s.secret", "foo secret\n"},
           {".hidden.txt", "foo hidden\n"},
           {".hid/a.txt", "foo hidden dir\n"},
           {"a/n.md", "foo md\n"},
           {"a/README.md", "foo readme\nimport x\n"},
           {"a/b/y.md", "foo deep md\n"},
           {"a/gen/g.txt", "foo gen\n"},
           {"a/b/gen/g.txt", "foo b gen\n"},
           {"src/main.go", "package main\nimport \"fmt\"\n// foo bar 123\nfunc main() {}\n"},
           {"src/中文.txt", "这是中文文本\n第二行 foo\n"},
           {"src/dash.txt", "-dash at start\nno dash\n"},
           {"src/case.txt", "Hello\nHELLO\nhello\n"},
           {"src/nofinal.txt", "foo without line feed"},
           {"src/crlf.txt", "第一条 规定\r\n第二条 条款\r\nend line\r\n第三条\r\n"},
       }) {
    tmp_.Write("repo/" + rel, text);
  }
  // Marked encodings, which both engines decode.
  tmp_.Write("repo/src/bom.txt", "\xEF\xBB\xBF" "foo after mark\n");
  tmp_.Write("repo/src/wide.txt", encoding::Encode("宽字符 foo\n第二\n", encoding::Kind::UTF16LE));
  // Encodings ripgrep reads as raw bytes or as binary; its engine searches them natively.
  tmp_.Write("repo/src/gb.txt", encoding::Encode("判决书 foo 正文\n第二行\n", encoding::Kind::GB18030));
  tmp_.Write("repo/src/nobom.txt",
             encoding::Encode("无标记的文本 foo here\nsecond\n", encoding::Kind::UTF16LENoBOM));
  tmp_.Write("repo/a/gen/gb.txt", encoding::Encode("判决书 ignored\n", encoding::Kind::GB18030));
  // Bytes that are neither: Latin-1 is searched as it is, a file with a NUL is passed over.
  tmp_.Write("repo/src/latin1.txt", "caf\xE9 foo\nM\xFCller second\n");
  tmp_.Write("repo/src/blob.bin", std::string("foo") + '\0' + "bar\x80\xFF\nsecond\n");
  // Binary too, though the line that matches is clean text.
  tmp_.Write("repo/src/head.bin", std::string("\x01\0\x02 head\n上诉 foo clean\n", 26));
  // 上 is 0A 4E in UTF-16: a line feed byte inside the character.
  tmp_.Write("repo/src/appeal.txt", encoding::Encode("上诉状 foo here\nsecond\n", encoding::Kind::UTF16LENoBOM));

  const tool::ToolPtr native = NewGrep(r);
  const tool::ToolPtr rg = NewGrep(r, kRg, {"PATH=/usr/bin:/bin",
                                            "HOME=" + (tmp_.path() / "home").string()});
  for (const char* pattern : {"foo", "^import", "[0-9]+$", "中文", "-dash", "(?i)hello", "o$",
                              "宽字符", "^$", "nomatch_anywhere", "判决书", "无标记", "second",
                              "条$", "line$", "[[:alpha:]]+$", "规定$", "上诉", "上诉|判决书"}) {
    const json::Value args{{"pattern", pattern}};
    const std::string got = Call(native, args);
    EXPECT_EQ(SortedLines(got), SortedLines(Call(rg, args))) << pattern;
  }
  // A subdirectory and a single file as the path.
  for (const char* path : {"a", "a/b", "src/main.go", ".hidden.txt", "src/gb.txt", "src/nobom.txt"}) {
    const json::Value args{{"pattern", "foo|import"}, {"path", path}};
    EXPECT_EQ(SortedLines(Call(native, args)), SortedLines(Call(rg, args))) << path;
  }
  EXPECT_NE(Call(native, {{"pattern", "foo"}}).find(r + "/a/README.md:1:foo readme"),
            std::string::npos);
  EXPECT_EQ(Call(rg, {{"pattern", "判决书"}}), r + "/src/gb.txt:1:判决书 foo 正文");
}

// Cut short by the cap, the ripgrep engine still shows a GB18030 file decoded.
TEST_F(GrepEnv, RipgrepEngineDecodesAtTheCap) {
  if (!fs::exists(kRg)) GTEST_SKIP() << "ripgrep is not installed";
  const std::string d = (tmp_.path() / "d").string();
  std::string text;
  for (int i = 0; i < 300; ++i) text += fmt::format("foo 判决书 第{}行\r\n", i);
  tmp_.Write("d/gb.txt", encoding::Encode(text, encoding::Kind::GB18030));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const std::string& path : {d, d + "/gb.txt"}) {
    auto rg = ripgrepEngine(Context::Background(), kRg, env, "foo", path);
    auto native = nativeGrep(Context::Background(), "foo", path);
    ASSERT_TRUE(rg.ok() && native.ok()) << path;
    EXPECT_TRUE(rg->truncated) << path;
    EXPECT_EQ(rg->lines, native->lines) << path;
    ASSERT_FALSE(rg->lines.empty());
    EXPECT_EQ(rg->lines[0], d + "/gb.txt:1:foo 判决书 第0行");
  }
}

// ripgrep's plain output read back: names with ':' and line feeds (one shaped like a record of
// its own), NULs and bytes that are not UTF-8 in lines, a line past the reader's ceiling, and the
// match cap give what the native engine gives.
TEST_F(GrepEnv, RipgrepEngineReadsHostileNamesAndLines) {
  if (!fs::exists(kRg)) GTEST_SKIP() << "ripgrep is not installed";
  const std::string d = (tmp_.path() / "h").string();
  tmp_.Write("h/a:b.txt", "foo colon\n");
  tmp_.Write("h/new\nline.txt", "foo newline\n");
  tmp_.Write("h/evil\n9:foo fake", "foo real\n");
  tmp_.Write("h/dir\nx/inner.txt", "plain foo\n");
  tmp_.Write("h/blob.dat", std::string("foo") + '\0' + "bar\n");
  tmp_.Write("h/latin.txt", "caf\xE9 foo\nfoo plain\n");
  tmp_.Write("h/long.txt", "foo first\n" + std::string(2 * grepMaxLine, 'x') + "foo\nfoo last\n");
  std::string many;
  for (int i = 1; i <= 300; ++i) many += "foo " + std::to_string(i) + "\n";
  tmp_.Write("h/cap/many.txt", many);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  struct Case {
    std::string path;
    bool truncated;
  } cases[] = {{d, true}, {d + "/cap", true}, {d + "/cap/many.txt", true},
               {d + "/long.txt", false}, {d + "/latin.txt", false}, {d + "/evil\n9:foo fake", false}};
  for (const Case& c : cases) {
    auto rg = ripgrepEngine(Context::Background(), kRg, env, "foo", c.path);
    auto native = nativeGrep(Context::Background(), "foo", c.path);
    ASSERT_TRUE(rg.ok() && native.ok()) << c.path;
    EXPECT_EQ(rg->truncated, c.truncated) << c.path;
    if (c.truncated) {
      EXPECT_EQ(rg->lines.size(), grepMaxMatches) << c.path;
      continue;
    }
    std::sort(rg->lines.begin(), rg->lines.end());
    std::sort(native->lines.begin(), native->lines.end());
    EXPECT_EQ(rg->lines, native->lines) << c.path;
  }
  auto rg = ripgrepEngine(Context::Background(), kRg, env, "colon|newline|real|plain foo", d);
  ASSERT_TRUE(rg.ok());
  std::vector<std::string> got = rg->lines;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{d + "/a:b.txt:1:foo colon", d + "/dir\nx/inner.txt:1:plain foo",
                                           d + "/evil\n9:foo fake:1:foo real",
                                           d + "/new\nline.txt:1:foo newline"}));
}

TEST_F(GrepEnv, NativeAnswersAndErrors) {
  const std::string d = (tmp_.path() / "d").string();
  tmp_.Write("d/a.txt", "alpha\r\nbeta\n");
  tmp_.Write("d/.env", "alpha hidden\n");
  tmp_.Write("d/node_modules/m.js", "alpha vendor\n");
  const tool::ToolPtr grep = NewGrep(d);
  struct Case {
    json::Value args;
    std::string want;
  } cases[] = {
      {{{"pattern", "alpha"}}, d + "/a.txt:1:alpha"},
      {{{"pattern", "beta$"}}, d + "/a.txt:2:beta"},
      {{{"pattern", "alpha"}, {"path", ".env"}}, d + "/.env:1:alpha hidden"},
      {{{"pattern", "gamma"}}, "(no matches)"},
      {{{"pattern", ""}}, "ERR pattern is required"},
      {json::Value::object(), "ERR pattern is required"},
      {{{"pattern", "("}}, "ERR invalid pattern: missing ): ("},
      {{{"pattern", "a"}, {"path", "nope"}},
       "ERR grep " + d + "/nope: stat " + d + "/nope: no such file or directory"},
      {{{"pattern", "a"}, {"timeout_seconds", 1.5}},
       "ERR invalid args: field \"timeout_seconds\" must be an integer"},
      {{{"pattern", 1}}, "ERR invalid args: field \"pattern\" must be a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(grep, c.args), c.want) << c.args.dump();
  EXPECT_EQ(grep->Description(),
            "Search for a regular expression in a file, or recursively under a directory (skips "
            "hidden files and files matched by .gitignore). Returns matching lines as "
            "path:line:text, capped at 200 matches.");
}

TEST_F(GrepEnv, TimeoutsAndTheMatchCap) {
  const std::string d = (tmp_.path() / "d").string();
  std::string many;
  for (int i = 1; i <= 200; ++i) many += "hit " + std::to_string(i) + "\n";
  tmp_.Write("d/many.txt", many);
  const tool::ToolPtr grep = NewGrep(d);
  const std::string note = "\n... (truncated at 200 matches)";
  const std::string full = Call(grep, {{"pattern", "hit"}});
  EXPECT_EQ(testutil::Lines(full).size(), 201u);
  EXPECT_EQ(full.substr(full.size() - note.size()), note);
  EXPECT_EQ(Call(grep, {{"pattern", "hit 1..$"}}).find("truncated"), std::string::npos);

  // Across many files the first 200 in walk order are kept, however the work was spread.
  for (int i = 0; i < 2100; ++i) tmp_.Write(fmt::format("w/f{:04}", i), i % 10 ? "x\n" : "tag\n");
  auto spread = nativeGrep(Context::Background(), "tag", (tmp_.path() / "w").string());
  ASSERT_TRUE(spread.ok());
  ASSERT_EQ(spread->lines.size(), 200u);
  EXPECT_TRUE(spread->truncated);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(spread->lines[i], fmt::format("{}/w/f{:04}:1:tag", tmp_.path().string(), i * 10));
  }

  // An already expired call: the walk stops at once and the note names the time-out in force.
  auto [expired, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(0));
  struct Case {
    json::Value timeout;
    std::string span;
  } cases[] = {{nullptr, "30s"}, {0, "30s"}, {-4, "30s"}, {90, "1m30s"}, {1000, "5m0s"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(grep, {{"pattern", "hit"}, {"timeout_seconds", c.timeout}}, expired),
              "(no matches; timed out after " + c.span +
                  " \u2014 narrow the path/pattern or raise timeout_seconds)");
  }
  GrepLines some{{"p:1:x"}, false};
  EXPECT_EQ(formatGrep(expired, some, std::chrono::seconds(300)),
            "p:1:x\n... (timed out after 5m0s; results incomplete \u2014 narrow the "
            "path/pattern or raise timeout_seconds)");
  // A cancelled call returns what it found without a note.
  auto [cancelled, stop] = Context::WithCancel(Context::Background());
  stop();
  EXPECT_EQ(formatGrep(cancelled, some, std::chrono::seconds(30)), "p:1:x");
  cancel();
}

// The walk on several threads finds the files one walk in name order finds, under the same
// ignore rules (nested ignore files, negations, hidden and vendor folders), in that order.
TEST_F(GrepEnv, ParallelWalkKeepsTheOrderAndRulesOfOneWalk) {
  GitInit();
  tmp_.Write("repo/.gitignore", "*.log\nbuild/\n!keep.log\n");
  for (int a = 0; a < 12; ++a) {
    const std::string dir = fmt::format("repo/d{:02}", a);
    if (a % 3 == 0) tmp_.Write(dir + "/.gitignore", "f1\n!*.log\n");
    if (a % 4 == 1) tmp_.Write(dir + "/sub/.gitignore", "/f0\n");
    for (int f = 0; f < 4; ++f) {
      tmp_.Write(fmt::format("{}/f{}", dir, f), "needle\n");
      tmp_.Write(fmt::format("{}/sub/f{}", dir, f), "needle\n");
      tmp_.Write(fmt::format("{}/x{}.log", dir, f), "needle\n");
    }
    tmp_.Write(dir + "/build/f", "needle\n");
    tmp_.Write(dir + "/node_modules/f", "needle\n");
    tmp_.Write(dir + "/.hidden/f", "needle\n");
  }
  tmp_.Write("repo/keep.log", "needle\n");
  tmp_.Write("repo/B/f", "needle\n");  // before the lower-case names in byte order

  std::vector<std::string> expected;
  walkIgnorer walker = newWalkIgnorer(Root());
  ASSERT_TRUE(walkBelow(
                  Root(),
                  [&](const std::string& entry, std::string_view name, bool is_dir) {
                    if (walker.skip(entry, name, is_dir)) return Visit::kSkip;
                    if (is_dir) {
                      walker.enter(entry);
                    } else {
                      expected.push_back(entry + ":1:needle");
                    }
                    return Visit::kContinue;
                  },
                  [](const std::string&, const Error&) { return true; })
                  .ok());
  ASSERT_GT(expected.size(), 60u);
  ASSERT_LT(expected.size(), 200u);
  for (int round = 0; round < 5; ++round) {
    auto found = nativeGrep(Context::Background(), "needle", Root());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->lines, expected);
  }
}

// Peak resident memory `fn` adds, in KiB, from a peak reset just before it. Pages of files (the
// program's own code, read in on first use or again after a busy machine reclaimed them) are not
// the search's memory: what they grew by is left out.
long PeakGrownKiB(const std::function<void()>& fn) {
  auto status_kib = [](const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kib("VmRSS:");
  const long file_before = status_kib("RssFile:");
  fn();
  const long peak = status_kib("VmHWM:");
  const long file_grown = std::max(0L, status_kib("RssFile:") - file_before);
  return std::max(0L, peak - before - file_grown);
}

// The search of NativeMemoryFollowsTheCap in a process of its own, so that its peak is the
// search's alone: writes what it grew by to descriptor 3.
TEST(GrepJob, ChildJobNativeSearchPeak) {
  auto args = vusk::testing::ChildJobArgs("native-search-peak");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const long grown = PeakGrownKiB([&] {
    auto found = nativeGrep(Context::Background(), "match", args->at(0));
    if (!found.ok() || found->lines.size() != grepMaxMatches) _exit(1);
  });
  (void)!write(3, &grown, sizeof grown);
  _exit(0);
}

// Files whose matches could not reach the answer are not kept: memory follows the cap.
TEST_F(GrepEnv, NativeMemoryFollowsTheCap) {
  const std::string line = "match " + std::string(200, 'x') + "\n";
  std::string text;
  for (int i = 0; i < 200; ++i) text += line;
  for (int i = 0; i < 1024; ++i) tmp_.Write(fmt::format("w/f{:04}", i), text);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = vusk::testing::StartChildJob({"GrepJob.ChildJobNativeSearchPeak", "native-search-peak",
                                                  {(tmp_.path() / "w").string()}, fds[1]});
  close(fds[1]);
  ASSERT_GT(pid, 0);
  long grown = -1;
  pollfd p{fds[0], POLLIN, 0};
  const int wait_ms = static_cast<int>(std::chrono::milliseconds(vusk::testing::kProcessWait).count());
  if (poll(&p, 1, wait_ms) != 1 || read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(pid, &status));
  ASSERT_GE(grown, 0) << "status " << status;
  EXPECT_LT(grown, 32 * 1024) << "KiB";
}

// The search of HugeNamedFilesTakeBoundedMemory under a cap on its address space, which the
// ripgrep it starts inherits: writes the answers of both engines, one per line, to descriptor 3.
// ripgrep runs through a wrapper that caps its address space. The job caps its own too, except
// under AddressSanitizer, whose shadow memory already takes more than any cap: there its peak
// resident size may grow by at most the same gigabyte, or it answers "over the cap".
TEST(GrepJob, ChildJobBoundedSearch) {
  auto args = vusk::testing::ChildJobArgs("bounded-search");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  constexpr rlim_t kCap = rlim_t{1} << 30;
  const rlimit cap{kCap, kCap};
  if (!kSanitized && setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
  const long peak_before = PeakResidentBytes();
  std::string out;
  for (const tool::ToolPtr& grep : {NewGrep(args->at(0), args->at(1), {"PATH=/usr/bin:/bin"}), NewGrep(args->at(0))}) {
    for (size_t i = 2; i < args->size(); ++i) {
      out += Call(grep, {{"pattern", "needle"}, {"path", args->at(i)}, {"timeout_seconds", 60}}) + "\n";
    }
  }
  if (PeakResidentBytes() - peak_before > static_cast<long>(kCap)) out += "over the cap\n";
  (void)!write(3, out.data(), out.size());
  _exit(0);
}

// A sparse image or a huge wide-text file is one endless line: named, it is searched with the
// memory of a line, not of the file (ripgrep would hold gigabytes), and answers at once; in a
// walk, ripgrep runs out of its heap on it and the walk is done natively, finding the rest.
TEST_F(GrepEnv, HugeNamedFilesTakeBoundedMemory) {
  if (!fs::exists(kRg)) GTEST_SKIP() << "ripgrep is not installed";
  const fs::path d = tmp_.path() / "d";
  fs::create_directories(d);
  const off_t huge = off_t{3} << 30;
  for (const auto& [name, head] : {std::pair{"image.bin", std::string()},
                                  std::pair{"wide.txt", std::string("\xFF\xFE", 2)}}) {
    const int fd = open((d / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, huge), 0);
    close(fd);
  }
  tmp_.Write("d/sub/note.txt", "a needle here\n");
  const fs::path capped_rg = tmp_.path() / "capped-rg";
  {
    std::ofstream script(capped_rg);
    script << "#!/bin/sh\nulimit -v 1048576\nexec " << kRg << " \"$@\"\n";
  }
  fs::permissions(capped_rg, fs::perms::owner_all);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = vusk::testing::StartChildJob({"GrepJob.ChildJobBoundedSearch", "bounded-search",
                                                  {d.string(), capped_rg.string(), "image.bin", "wide.txt", "."}, fds[1]});
  close(fds[1]);
  ASSERT_GT(pid, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // ripgrep's engine, then the native one.
  const std::string walk = (d / "sub/note.txt").string() + ":1:a needle here\n";
  EXPECT_EQ(got, "(no matches)\n(no matches)\n" + walk + "(no matches)\n(no matches)\n" + walk);
}

// Wide text is decoded piece by piece: a character whose two halves fall into two pieces, and
// lines far past the first piece, are found as in a small file.
TEST_F(GrepEnv, WideTextIsDecodedAcrossPieces) {
  const std::string emoji = "\xF0\x9F\x93\x9C";  // U+1F4DC, two UTF-16 units
  for (encoding::Kind kind : {encoding::Kind::UTF16LE, encoding::Kind::UTF16BE,
                              encoding::Kind::UTF16LENoBOM}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The emoji's first unit ends the first piece of grepPeekSize bytes.
    const size_t mark = kind == encoding::Kind::UTF16LENoBOM ? 0 : 2;
    const size_t filler = (grepPeekSize - mark - 2) / 2 - std::string("合同 ").size() / 3 - 1;
    std::string text = std::string(filler, 'a') + "\n合同 " + emoji + " 第一条\n";
    for (int i = 0; i < 20000; ++i) text += "第" + std::to_string(i) + "行 plain\n";
    text += "last needle\n";
    const std::string bytes = encoding::Encode(text, kind);
    const std::string path = (tmp_.path() / "wide.txt").string();
    tmp_.Write("wide.txt", bytes);
    ASSERT_GT(bytes.size(), 4 * grepLineBuffer);
    auto found = nativeGrep(Context::Background(), "合同|needle", path);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    ASSERT_EQ(found->lines.size(), 2u);
    EXPECT_EQ(found->lines[0], path + ":2:合同 " + emoji + " 第一条");
    EXPECT_EQ(found->lines[1], path + ":20003:last needle");
  }
}

TEST_F(GrepEnv, DecodesLikeReadFile) {
  const std::string d = (tmp_.path() / "d").string();
  const std::string chinese = "民事诉讼法第一百二十条规定。\n";
  std::string long_utf8;
  while (long_utf8.size() < 9000) long_utf8 += chinese;
  std::string long_gb_text;
  int gb_lines = 0;
  for (; long_gb_text.size() < 400000; ++gb_lines) long_gb_text += chinese;
  long_gb_text += "目标条款在这里\n";
  long_utf8 += "目标条款在这里\n";
  const std::string late_nul =
      std::string(9000, 'x') + "\nbefore nul\nhas " + std::string(1, '\0') + " nul\nafter nul\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string pattern;
    std::string want;  // the text after "path:"
  } cases[] = {
      {"u16le.txt", encoding::Encode("第一行\n合同纠纷\n", encoding::Kind::UTF16LE), "合同", "2:合同纠纷"},
      {"u16be.txt", encoding::Encode("合同纠纷\n", encoding::Kind::UTF16BE), "纠纷", "1:合同纠纷"},
      {"u16nobom.txt", encoding::Encode("plain text 合同 here\n", encoding::Kind::UTF16LENoBOM),
       "合同", "1:plain text 合同 here"},
      {"gb.txt", encoding::Encode("第一行\n判决书正文\n", encoding::Kind::GB18030), "判决书", "2:判决书正文"},
      {"long.txt", long_utf8, "目标条款", std::to_string(long_utf8.size() / chinese.size() + 1) +
                                          ":目标条款在这里"},
      // Past the detection head, decoded while it streams, characters split between reads.
      {"gb_long.txt", encoding::Encode(long_gb_text, encoding::Kind::GB18030), "目标条款",
       std::to_string(gb_lines + 1) + ":目标条款在这里"},
      {"bom.txt", "\xEF\xBB\xBF" "mark\n", "^mark$", "1:mark"},
      {"crlf.txt", "one\r\ntwo\r\n", "^two$", "2:two"},
      {"late_nul.txt", late_nul, "nul", "2:before nul"},
      {"binary.bin", std::string("bin\0ary match\n", 14), "match", ""},
      {"huge.txt", "first match\n" + std::string(grepMaxLine, 'y') + "\nlast match\n", "match",
       "1:first match"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp_.Write("d/" + c.name, c.bytes).string();
    auto found = nativeGrep(Context::Background(), c.pattern, path);
    ASSERT_TRUE(found.ok()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(found->lines.empty()) << c.name;
    } else {
      EXPECT_EQ(found->lines, std::vector<std::string>{path + ":" + c.want}) << c.name;
    }
  }
}

TEST_F(GrepEnv, RipgrepEngine) {
  if (!fs::exists(kRg)) GTEST_SKIP() << "ripgrep is not installed";
  const std::string d = (tmp_.path() / "d").string();
  tmp_.Write("d/a.txt", "-e is an option\nplain\n");
  std::string many;
  for (int i = 1; i <= 300; ++i) many += "hit " + std::to_string(i) + "\n";
  tmp_.Write("d/many.txt", many);
  const tool::ToolPtr rg = NewGrep(d, kRg, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(Call(rg, {{"pattern", "-e"}}), d + "/a.txt:1:-e is an option");
  EXPECT_EQ(Call(rg, {{"pattern", "zzz"}}), "(no matches)");
  const std::string err = Call(rg, {{"pattern", "("}});
  EXPECT_EQ(err.rfind("ERR ripgrep: ", 0), 0u) << err;
  EXPECT_NE(err.find("unclosed group"), std::string::npos) << err;
  const std::string capped = Call(rg, {{"pattern", "hit"}, {"path", "many.txt"}});
  EXPECT_EQ(testutil::Lines(capped).size(), 201u);
  EXPECT_NE(capped.find("\n... (truncated at 200 matches)"), std::string::npos);
  EXPECT_EQ(Call(rg, {{"pattern", "x"}, {"path", "nope"}}).rfind("ERR ripgrep: ", 0), 0u);
  EXPECT_EQ(rg->Description(),
            "Search for a regular expression in a file, or recursively under a directory \u2014 "
            "ripgrep-backed, so it honors .gitignore. Returns matching lines as path:line:text, "
            "capped at 200 matches.");
  // A missing executable fails to start (an expression: a literal in two files is read here).
  const tool::ToolPtr broken = NewGrep(d, (tmp_.path() / "no-rg").string(), {});
  EXPECT_EQ(Call(broken, {{"pattern", "x+"}}).rfind("ERR ripgrep: ", 0), 0u);
  EXPECT_EQ(Call(broken, {{"pattern", "-e"}}), d + "/a.txt:1:-e is an option");
}

TEST_F(GrepEnv, RipgrepArgumentsAndEnvironment) {
  // A stand-in that records the arguments it got and then its environment.
  const std::string record = (tmp_.path() / "rg.out").string();
  const std::string fake =
      tmp_.Write("bin/rg", "#!/bin/sh\n{ printf 'arg=%s\\n' \"$@\"; env | sort; } > '" + record +
                               "'\n")
          .string();
  fs::permissions(fake, fs::perms::owner_all);
  EnvOverride secret("VUSK_TEST_PROVIDER_KEY", "s3cret");
  const std::string d = tmp_.path().string();
  auto recorded = [&] { return testing::ReadFile(record); };
  // The plain run: the fixed list with --crlf.
  ASSERT_TRUE(runRipgrep(Context::Background(), fake, {}, "--files", d + "/x y").ok());
  std::vector<std::string> lines = testutil::Lines(recorded());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 12),
            (std::vector<std::string>{"arg=--threads", "arg=4", "arg=--no-heading", "arg=--line-number",
                                      "arg=--with-filename", "arg=--crlf", "arg=--color",
                                      "arg=never", "arg=--regexp", "arg=--files", "arg=--",
                                      "arg=" + d + "/x y"}));
  // The tool's run: the search and the same literal as UTF-16 holds it (GB18030 holds ASCII as
  // it is), in one walk.
  EXPECT_EQ(Call(NewGrep(d, fake, {}), {{"pattern", "--files"}, {"path", "x y"}}),
            "(no matches)");
  const std::string out = recorded();
  lines = testutil::Lines(out);
  ASSERT_GE(lines.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 20),
            (std::vector<std::string>{"arg=--threads", "arg=4", "arg=--null", "arg=--with-filename",
                                      "arg=--line-number", "arg=--no-heading", "arg=--color",
                                      "arg=never", "arg=--text", "arg=--crlf", "arg=--max-count",
                                      "arg=200", "arg=--regexp", "arg=--files", "arg=--regexp",
                                      "arg=(?-u:\\x2D\\x00\\x2D\\x00\\x66\\x00\\x69\\x00\\x6C\\x00\\x65\\x00\\x73\\x00)",
                                      "arg=--regexp",
                                      "arg=(?-u:\\x00\\x2D\\x00\\x2D\\x00\\x66\\x00\\x69\\x00\\x6C\\x00\\x65\\x00\\x73)",
                                      "arg=--", "arg=" + d + "/x y"}));
  // Any other expression: every line that is not UTF-8 besides.
  (void)Call(NewGrep(d, fake, {}), {{"pattern", "--fil+es"}, {"path", "x y"}});
  lines = testutil::Lines(recorded());
  ASSERT_GE(lines.size(), 18u);
  EXPECT_EQ(lines[13], "arg=--fil+es");
  EXPECT_EQ(lines[15].rfind("arg=(?-u:[\\x00", 0), 0u) << lines[15];
  EXPECT_EQ(lines[16], "arg=--");
  EXPECT_NE(out.find("\nHOME=" + (tmp_.path() / "home").string() + "\n"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  // A few files alone are searched on one thread, a tree on four.
  tmp_.Write("few/a.txt", "a\n");
  tmp_.Write("few/.hidden/b.txt", "b\n");
  tmp_.Write("tree/sub/c.txt", "c\n");
  for (const char* path : {"few", "few/a.txt", "tree"}) {
    ASSERT_TRUE(runRipgrep(Context::Background(), fake, {}, "p", d + "/" + path).ok());
    EXPECT_EQ(testutil::Lines(recorded()).at(1), std::string(path) == "tree" ? "arg=4" : "arg=1") << path;
  }
  // A given environment is passed as it is.
  (void)Call(NewGrep(d, fake, {"ONLY=1"}), {{"pattern", "p"}});
  const std::string given = recorded();
  EXPECT_NE(given.find("\nONLY=1"), std::string::npos);
  EXPECT_EQ(given.find("HOME="), std::string::npos);
}

// A literal searched in a file or a folder of a few small files is read here, without
// ripgrep's start; anything the native walk might answer differently still goes to ripgrep.
TEST_F(GrepEnv, SmallLiteralSearchesAreReadWithoutRipgrep) {
  const std::string ran = (tmp_.path() / "rg.ran").string();
  const std::string fake =
      tmp_.Write("bin/rg", "#!/bin/sh\n: > '" + ran + "'\n").string();
  fs::permissions(fake, fs::perms::owner_all);
  tmp_.Write("small/a.txt", "违约责任 in a\n");
  tmp_.Write("small/b.txt", "nothing\n违约责任 in b\n");
  tmp_.Write("small/.hidden/c.txt", "违约责任 hidden\n");
  tmp_.Write("ignored/.ignore", "a.txt\n");
  tmp_.Write("ignored/a.txt", "违约责任 in a\n");
  tmp_.Write("above/.rgignore", "a.txt\n");
  tmp_.Write("above/inner/a.txt", "违约责任 in a\n");
  tmp_.Write("nested/a.txt", "违约责任 in a\n");
  tmp_.Write("nested/sub/b.txt", "违约责任 in b\n");
  tmp_.Write("large/a.txt", std::string(1 << 20, 'x') + "\n违约责任\n");
  const std::string d = tmp_.path().string();
  struct Case {
    const char* pattern;
    const char* path;
    bool ripgrep;
  } cases[] = {
      {"违约责任", "small", false},
      {"违约责任|nothing", "small/b.txt", false},
      {"违约.任", "small", true},            // an expression
      {"违约责任", "ignored", true},          // ripgrep's own ignore file
      {"违约责任", "above/inner", true},      // ... in a folder above
      {"违约责任", "nested", true},           // a folder ripgrep would enter
      {"违约责任", "large", true},            // more than is worth reading here
      {"违约责任", "large/a.txt", true},
  };
  const tool::ToolPtr grep = NewGrep(d, fake, {"PATH=/usr/bin:/bin"});
  for (const Case& c : cases) {
    fs::remove(ran);
    const std::string got = Call(grep, {{"pattern", c.pattern}, {"path", c.path}});
    EXPECT_EQ(fs::exists(ran), c.ripgrep) << c.pattern << " in " << c.path << ": " << got;
    if (!c.ripgrep) {
      const auto native = nativeGrep(Context::Background(), c.pattern, d + "/" + c.path);
      ASSERT_TRUE(native.ok()) << c.path;
      EXPECT_EQ(testutil::Lines(got), native->lines) << c.path;
      EXPECT_EQ(got.find("hidden"), std::string::npos) << c.path;
    }
  }
  EXPECT_EQ(testutil::Lines(Call(grep, {{"pattern", "违约责任"}, {"path", "small"}})),
            (std::vector<std::string>{d + "/small/a.txt:1:违约责任 in a",
                                      d + "/small/b.txt:2:违约责任 in b"}));
}

// ripgrep's two streams are read together: a run that writes more to standard error than a
// pipe holds, between its lines, must neither stall nor lose either stream. A stand-in writes
// 150 lines, each followed by a kilobyte of complaint; the deadline ends a stalled read.
TEST_F(GrepEnv, RipgrepStreamsAreReadTogether) {
  const std::string fake = tmp_.Write("bin/rg",
                                      "#!/bin/sh\n"
                                      "i=1\n"
                                      "while [ $i -le 150 ]; do\n"
                                      "  [ -z \"$QUIET\" ] && echo \"a.txt:$i:hit\"\n"
                                      "  printf '%01023d\\n' $i >&2\n"
                                      "  i=$((i + 1))\n"
                                      "done\n"
                                      "echo 'the last words' >&2\n")
                               .string();
  fs::permissions(fake, fs::perms::owner_all);
  const std::string d = tmp_.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    size_t lines;
    bool error;  // no lines: standard error becomes the answer
  } cases[] = {
      {"lines and complaints", {"PATH=/usr/bin:/bin"}, 150, false},
      {"complaints alone", {"PATH=/usr/bin:/bin", "QUIET=1"}, 0, true},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    Result<GrepLines> found = runRipgrep(ctx, fake, c.env, "hit", d);
    cancel();
    if (c.error) {
      ASSERT_FALSE(found.ok()) << c.name;
      const std::string err = found.error().Text();
      EXPECT_EQ(err.rfind("ripgrep: ", 0), 0u) << c.name;
      EXPECT_EQ(err.size(), std::string("ripgrep: ").size() + 150 * 1024 + 14) << c.name;
      EXPECT_TRUE(err.ends_with("the last words")) << c.name;
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    ASSERT_EQ(found->lines.size(), c.lines) << c.name;
    EXPECT_EQ(found->lines.front(), "a.txt:1:hit") << c.name;
    EXPECT_EQ(found->lines.back(), "a.txt:150:hit") << c.name;
  }
}

// A ripgrep that dies on its own mid-walk (its heap budget spent on an endless line) has given
// part of the answer at most: the walk is done again natively, and the plain run says so.
TEST_F(GrepEnv, RipgrepDyingAloneLeavesTheWalkToTheNativeEngine) {
  const std::string d = tmp_.path().string();
  tmp_.Write("tree/a.txt", "needle one\n");
  tmp_.Write("tree/b.txt", "needle two\n");
  const std::string fake = tmp_.Write("bin/rg",
                                      "#!/bin/sh\n"
                                      "printf '%s/tree/a.txt\\0001:needle one\\n' '" + d + "'\n"
                                      "echo 'memory allocation of 429981696 bytes failed' >&2\n"
                                      "kill -ABRT $$\n")
                               .string();
  fs::permissions(fake, fs::perms::owner_all);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto native = nativeGrep(Context::Background(), "needle", d + "/tree");
  ASSERT_TRUE(native.ok()) << native.error().Text();
  ASSERT_EQ(native->lines.size(), 2u);
  auto engine = ripgrepEngine(Context::Background(), fake, env, "needle", d + "/tree");
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  EXPECT_EQ(engine->lines, native->lines);
  auto plain = runRipgrep(Context::Background(), fake, env, "needle", d + "/tree");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "ripgrep: memory allocation of 429981696 bytes failed");
}

TEST(FormatSpan, ShortestUnits) {
  EXPECT_EQ(FormatSpan(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(FormatSpan(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(FormatSpan(std::chrono::seconds(300)), "5m0s");
  EXPECT_EQ(FormatSpan(std::chrono::seconds(3600)), "1h0m0s");
}

}  // namespace
}  // namespace vusk::builtin
