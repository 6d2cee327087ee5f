/*
 * Tests the schema cache together with the startup statistics and the rules for known servers. The
 * file tests point the cache folder at a temporary directory through an environment override, so
 * saving and loading run against real files there. Several tests overwrite or remove a stored file
 * between steps to see how the next load takes it. The fingerprint is checked against a second
 * implementation run as a Python script.
 */
#include "internal/plugin/cache.h"

#include <cstdio>
#include <regex>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/plugin/known_servers.h"
#include "internal/plugin/startup_stats.h"
#include "tests/support/stored_times.h"
#include "tests/support/temp_dir.h"

namespace vusk::plugin {
namespace {

using namespace std::chrono_literals;

// The fingerprint rule written out in python3, from the spec as JSON.
constexpr const char* kFingerprintPy = R"PY(
import hashlib, json, sys
s = json.load(open(sys.argv[1]))
h = hashlib.sha256()
def field(k, v): h.update(k.encode() + b"\0" + v.encode() + b"\1")
def kv(k, m):
    if not m: field(k, ""); return
    for key in sorted(m, key=lambda x: x.encode()): field(k + "." + key, m[key])
for k in ("type", "command", "url", "dir"): field(k, s.get(k, ""))
for a in s.get("args", []): field("arg", a)
kv("env", s.get("env")); kv("headers", s.get("headers"))
print(h.hexdigest())
)PY";

// Needs `python3` on the path. When the script cannot run, the returned text is no hash, so the
// comparison in the test fails instead of being skipped.
std::string PythonFingerprint(const testing::TempDir& dir, const Spec& s) {
  json::Value v = {{"type", s.Type}, {"command", s.Command}, {"url", s.URL}, {"dir", s.Dir},
                   {"args", s.Args}, {"env", s.Env}, {"headers", s.Headers}};
  const auto spec = dir.Write("spec.json", json::Write(v).value());
  const auto script = dir.Write("fp.py", kFingerprintPy);
  FILE* p = popen(("python3 " + script.string() + " " + spec.string()).c_str(), "r");
  if (p == nullptr) return "popen failed";
  // Room for the 64 hexadecimal digits, the newline that `print` adds and the terminating zero.
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SpecFingerprint, FollowsTheRule) {
  testing::TempDir dir;
  // `B` is given before `A` on purpose: both implementations have to hash the entries in key
  // order.
  Spec base{.Name = "a", .Command = "node", .Args = {"x.js", "stdio"}, .Env = {{"B", "2"}, {"A", "1"}}};
  Spec http{.Name = "h", .Type = "http", .URL = "http://127.0.0.1:1/mcp",
            .Headers = {{"X-Key", "合同"}}, .Dir = "/srv/案件"};
  // The default spec covers empty fields, an empty argument list and empty maps.
  for (const Spec& s : {base, http, Spec{}}) {
    const std::string fp = SpecFingerprint(s);
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp, PythonFingerprint(dir, s));
  }
  // These three fields do not change how the server is launched, so a cache stays valid when they
  // change.
  Spec renamed = base;
  renamed.Name = "b";
  renamed.ReadOnlyToolNames = {"x"};
  renamed.LowPriority = true;
  EXPECT_EQ(SpecFingerprint(renamed), SpecFingerprint(base));
  // Arguments are positional, so swapping two of them has to give another fingerprint.
  Spec reordered = base;
  std::swap(reordered.Args[0], reordered.Args[1]);
  EXPECT_NE(SpecFingerprint(reordered), SpecFingerprint(base));
  Spec no_env = base;
  no_env.Env.clear();
  // An entry with empty name and value hashes the key `env.`, no entries the key `env`; only the
  // dot tells them apart.
  Spec empty_value = base;
  empty_value.Env = {{"", ""}};
  EXPECT_NE(SpecFingerprint(no_env), SpecFingerprint(base));
  EXPECT_NE(SpecFingerprint(no_env), SpecFingerprint(empty_value));
}

// `a__b` shows that underscores are kept and do not collapse, `--x--` that hyphens are trimmed at
// both ends.
TEST(SchemaCache, SlugsAndPaths) {
  struct Case {
    std::string name, slug;
  } cases[] = {{"My Server!", "my-server"}, {"!!!", "_"}, {"a__b", "a__b"},
               {"--x--", "x"},             {"法规库", "_"},  {"Git.Hub", "git-hub"}};
  for (const Case& c : cases) EXPECT_EQ(Slug(c.name), c.slug) << c.name;

  testing::TempDir dir;
  testing::EnvOverride cache("BRIMLOW_CACHE_HOME", dir.path().string());
  EXPECT_EQ(CachePath("My Server!"), (dir / "mcp/my-server.json").string());
  EXPECT_EQ(StatsPath("My Server!"), (dir / "mcp/my-server.stats.json").string());
}

TEST(SchemaCache, SavedCacheLoadsOnlyForItsFingerprint) {
  testing::TempDir dir;
  testing::EnvOverride cache("BRIMLOW_CACHE_HOME", dir.path().string());
  EXPECT_FALSE(LoadCachedSchema("srv", "abc"));
  // Version 7 is there to be ignored: the file must say 1, and so must the loaded cache.
  CachedSchema c{.Version = 7,
                 .SpecHash = "abc",
                 .Capabilities = {{"prompts", true}, {"resources", false}},
                 .Tools = {{"search", "查找法规", R"({"type":"object","properties":{"q":{"type":"string"}}})", true},
                           {"bare", "", "", false}}};
  ASSERT_TRUE(SaveCachedSchema("srv", c).ok());
  const std::string text = dir.Read("mcp/srv.json");
  // `rfind` with position 0 can match only at the start, so this compares the beginning of the
  // file, including key order and indentation.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"spec_hash\": \"abc\",\n  \"capabilities\": {\n"
                       "    \"prompts\": true,\n    \"resources\": false\n  },\n  \"tools\": [\n"
                       "    {\n      \"name\": \"search\",",
                       0),
            0u)
      << text;
  // The schema has to appear as an indented object, not as a string with escaped quotes.
  EXPECT_NE(text.find("\"schema\": {\n        \"type\": \"object\""), std::string::npos) << text;

  auto loaded = LoadCachedSchema("srv", "abc");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Version, 1);
  ASSERT_EQ(loaded->Tools.size(), 2u);
  EXPECT_EQ(loaded->Tools[0].Description, "查找法规");
  // The schema returns in compact form although the file holds it indented, and `type` must still
  // stand before `properties`.
  EXPECT_EQ(loaded->Tools[0].Schema, R"({"type":"object","properties":{"q":{"type":"string"}}})");
  EXPECT_TRUE(loaded->Tools[0].ReadOnly);
  // The tool without a schema went through null in the file and comes back as the empty string.
  EXPECT_EQ(loaded->Tools[1].Schema, "");
  EXPECT_FALSE(loaded->LastValidated.IsZero());
  EXPECT_FALSE(LoadCachedSchema("srv", "abd"));

  // The entries fail at different points: the version check after decoding, the parser because of
  // the missing brace, the check for known keys, and the type conversion of a tool's name.
  struct Bad {
    const char* name;
    std::string content;
  } bad[] = {
      {"other version", R"({"version": 2, "spec_hash": "abc", "tools": []})"},
      {"not JSON", R"({"version": 1, "spec_hash": "abc")"},
      {"unknown field", R"({"version": 1, "spec_hash": "abc", "tools": [], "x": 1})"},
      {"mistyped tool", R"({"version": 1, "spec_hash": "abc", "tools": [{"name": 3}]})"},
  };
  for (const Bad& b : bad) {
    dir.Write("mcp/srv.json", b.content);
    EXPECT_FALSE(LoadCachedSchema("srv", "abc")) << b.name;
  }
  // A FIFO where the cache should be is no cache, and reading it does not block.
  std::filesystem::remove(dir / "mcp/srv.json");
  // No process opens the other end of the FIFO, so a plain blocking open for reading would hang
  // the test here.
  ASSERT_EQ(mkfifo((dir / "mcp/srv.json").c_str(), 0600), 0);
  EXPECT_FALSE(LoadCachedSchema("srv", "abc"));
}

// The validation time of any year loads and is saved again as written; one that does not read is
// not known, and the cache still loads (it is only a hint).
TEST(SchemaCache, StoredTimesOfAnyYearWriteBackAsWritten) {
  testing::TempDir dir;
  testing::EnvOverride cache("BRIMLOW_CACHE_HOME", dir.path().string());
  ASSERT_TRUE(SaveCachedSchema("srv", {.SpecHash = "abc", .Tools = {{"search", "查找法规", "", true}}}).ok());
  const std::string written = dir.Read("mcp/srv.json");
  // Swaps only the time in a file that was really saved, so the rest of the text stays as the
  // writer made it and the later comparison can cover the whole file.
  auto with = [&](const std::string& time) {
    return std::regex_replace(written, std::regex(R"("last_validated": "[^"]*")"), "\"last_validated\": \"" + time + "\"");
  };
  for (const char* time : testing::kStoredTimes) {
    SCOPED_TRACE(time);
    dir.Write("mcp/srv.json", with(time));
    auto loaded = LoadCachedSchema("srv", "abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(FormatTimestamp(loaded->LastValidated), time);
    // The loaded time is not zero and must be kept; a save that stamped the current time would
    // change the file.
    ASSERT_TRUE(SaveCachedSchema("srv", *loaded).ok());
    EXPECT_EQ(dir.Read("mcp/srv.json"), with(time));
  }
  for (const char* bad : testing::kBadStoredTimes) {
    SCOPED_TRACE(bad);
    dir.Write("mcp/srv.json", with(bad));
    auto loaded = LoadCachedSchema("srv", "abc");
    ASSERT_TRUE(loaded);
    // Zero means unknown here, and the next save would replace it with the time of saving.
    EXPECT_TRUE(loaded->LastValidated.IsZero());
  }
}

// The three variables are unset together so that none of them can supply a folder. Saving and
// recording then report success, since a missing folder is no error.
TEST(SchemaCache, NoCacheFolderMeansNoFiles) {
  testing::EnvOverride cache("BRIMLOW_CACHE_HOME", std::nullopt);
  testing::EnvOverride xdg("XDG_CACHE_HOME", std::nullopt);
  testing::EnvOverride home("HOME", std::nullopt);
  EXPECT_EQ(CachePath("srv"), "");
  EXPECT_TRUE(SaveCachedSchema("srv", {}).ok());
  EXPECT_TRUE(RecordStartup("srv", 1s).ok());
  EXPECT_FALSE(Recommend("srv", 5s, 0).Demote);
}

TEST(StartupStats, RecordingAndAdvice) {
  testing::TempDir dir;
  testing::EnvOverride cache("BRIMLOW_CACHE_HOME", dir.path().string());
  // Durations are cut to whole milliseconds, so 1999999 ns counts as 1, and a negative one is
  // stored as 0.
  ASSERT_TRUE(RecordStartup("s", 1999999ns).ok());
  ASSERT_TRUE(RecordStartup("s", -5ms).ok());
  StartupStats st = LoadStartupStats(StatsPath("s"));
  EXPECT_EQ(st.Version, 1);
  EXPECT_EQ(st.SamplesMs, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(dir.Read("mcp/s.stats.json").rfind(R"({"version":1,"samples_ms":[1,0],"last_seen":")", 0), 0u);
  // Twenty more samples after the first two make 22, of which the newest 20 stay: the 1 and the 0
  // drop out and the list runs from 100 to 119.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RecordStartup("s", std::chrono::milliseconds(100 + i)).ok());
  st = LoadStartupStats(StatsPath("s"));
  ASSERT_EQ(st.SamplesMs.size(), 20u);
  EXPECT_EQ(st.SamplesMs.front(), 100);
  EXPECT_EQ(st.SamplesMs.back(), 119);

  // With a budget of 5000 ms a sample equal to the budget is slow and 4999 is not. A streak of 0
  // falls back to three startups, so two slow samples are too few; with a streak of 2 the last two
  // decide, and the fast 100 before them does not matter.
  struct Case {
    std::vector<int64_t> samples;
    int streak;
    bool demote;
    int64_t p99;
  } cases[] = {
      {{6000, 7000, 5000}, 0, true, 7000},
      {{6000, 4999, 7000}, 0, false, 7000},
      {{6000, 7000}, 0, false, 7000},
      {{100, 6000, 7000}, 2, true, 7000},
      {{}, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Samples pile up in the file, so each case has to start without the ones of the case before.
    std::filesystem::remove(StatsPath("t"));
    for (int64_t ms : c.samples) ASSERT_TRUE(RecordStartup("t", std::chrono::milliseconds(ms)).ok());
    Recommendation r = Recommend("t", 5s, c.streak);
    EXPECT_EQ(r.Demote, c.demote) << ::testing::PrintToString(c.samples);
    EXPECT_EQ(r.P99.count(), c.p99);
    // A reason is given exactly when the advice is to demote.
    EXPECT_EQ(r.Reason.empty(), !c.demote);
  }
  std::filesystem::remove(StatsPath("t"));
  for (int64_t ms : {6000, 7000, 5000}) ASSERT_TRUE(RecordStartup("t", std::chrono::milliseconds(ms)).ok());
  // The message names the newest sample, 5000, and not the largest one.
  EXPECT_EQ(Recommend("t", 5s, 0).Reason,
            "plugin \"t\" has been slow 3 startups in a row (last 5000ms, budget 5000ms); demoting "
            "to background startup this session");
  // The three slow samples are still stored; a budget of zero alone switches the advice off.
  EXPECT_FALSE(Recommend("t", 0s, 0).Demote);
}

// The value at rank 0.99 times the count, rounded up, in sorted order: rank 99 of 100, 198 of 200,
// and 3 of 3, which gives the 9 of the unsorted list. No samples give 0.
TEST(StartupStats, Percentile) {
  std::vector<int64_t> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  std::vector<int64_t> two_hundred;
  for (int i = 1; i <= 200; ++i) two_hundred.push_back(i);
  EXPECT_EQ(P99({}).count(), 0);
  EXPECT_EQ(P99({5}).count(), 5);
  EXPECT_EQ(P99({9, 1, 5}).count(), 9);
  EXPECT_EQ(P99(hundred).count(), 99);
  EXPECT_EQ(P99(two_hundred).count(), 198);
}

TEST(KnownServers, Overrides) {
  // The name matches in spite of its blanks and capitals. A server reached over HTTP gets the
  // read-only tools and the low priority, but no folder and no environment.
  Spec cg{.Name = " CodeGraph ", .Type = "http", .Env = {}};
  Spec out = ApplyKnownOverrides(cg, "/ws");
  EXPECT_EQ(out.ReadOnlyToolNames.size(), 20u);
  EXPECT_TRUE(out.ReadOnlyToolNames.count("codegraph_trace"));
  EXPECT_TRUE(out.LowPriority);
  EXPECT_EQ(out.Dir, "");
  EXPECT_TRUE(out.Env.empty());
  // The overrides go into a copy; the spec passed in stays as it was.
  EXPECT_TRUE(cg.ReadOnlyToolNames.empty());

  // Values the user set win over the defaults: the timeout stays 9, and the one read-only tool of
  // its own joins the 20 known ones to make 21.
  Spec local{.Name = "codegraph", .Env = {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "9"}}, .ReadOnlyToolNames = {"own"}};
  out = ApplyKnownOverrides(local, " /ws ");
  EXPECT_EQ(out.Dir, "/ws");
  EXPECT_EQ(out.Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "9");
  EXPECT_EQ(out.ReadOnlyToolNames.size(), 21u);
  EXPECT_EQ(ApplyKnownOverrides(Spec{.Name = "codegraph"}, "/ws").Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "5000");

  // The server is recognised by the file name of its command, by a package argument with a version
  // tag, or by the last part of its name in mixed case. A longer name that merely begins the same
  // way does not match.
  struct Case {
    Spec spec;
    bool code_index;
  } cases[] = {
      {{.Name = "x", .Command = "C:\\tools\\codebase-memory-mcp.exe"}, true},
      {{.Name = "x", .Command = "npx", .Args = {"-y", "codebase-memory-mcp@latest"}}, true},
      {{.Name = "io.example/Codebase-Memory"}, true},
      {{.Name = "codebase-memory-mcp-extra"}, false},
      {{.Name = "x", .Command = "/usr/bin/node"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCodebaseMemorySpec(c.spec), c.code_index) << c.spec.Name << c.spec.Command;
    Spec adjusted = ApplyKnownOverrides(c.spec, "/ws");
    EXPECT_EQ(adjusted.LowPriority, c.code_index);
    EXPECT_EQ(adjusted.Dir, c.code_index ? "/ws" : "");
  }
}

// Slots are counted across calls, so the test keeps the release functions and calls them at the
// end to hand back what it took.
TEST(KnownServers, CodeGraphSlots) {
  std::vector<std::function<void()>> held;
  for (int i = 0; i < kMaxCodeGraphInstances; ++i) {
    auto slot = AcquireCodeGraphSlot();
    ASSERT_TRUE(slot.ok());
    held.push_back(*slot);
  }
  auto fifth = AcquireCodeGraphSlot();
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().Text(),
            "codegraph: 4 instances already running (cap 4); not starting another to avoid "
            "file-descriptor exhaustion — close some tabs/sessions or set codegraph off for this one");
  held[0]();
  held[0]();  // a second release frees nothing more
  auto again = AcquireCodeGraphSlot();
  // One slot was freed, so one more can be taken and the next attempt has to fail; had the
  // repeated release counted, that attempt would succeed.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(AcquireCodeGraphSlot().ok());
  (*again)();
  // Starts at 1 because the first slot was already released above.
  for (size_t i = 1; i < held.size(); ++i) held[i]();
}

}  // namespace
}  // namespace vusk::plugin
