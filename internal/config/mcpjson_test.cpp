/*
 * Exercises loading, saving and removing tool servers in a JSON list, and reading the legacy
 * config, against real files under a `TestHome`. Save tests write a starting file, call
 * `UpsertMCPJSONPlugin` or `RemoveMCPJSONPlugin`, then compare the file's bytes and often what
 * `loadMCPJSON` reads back, so both layout and meaning are pinned. Refused saves must leave the
 * file as it was. Two tests let threads and then processes save into one list and count the
 * servers left. The process test re-enters this binary through `ChildJobSaveServers`, which skips
 * itself in an ordinary run.
 */
#include "internal/config/mcpjson.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/test_home.h"
#include "tests/support/child_job.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// Sets only name, command and arguments; the other fields keep their defaults, so the result can
// be compared whole with an entry read back from a file that has no other described members.
PluginEntry Local(const char* name, const char* command, StringList args = {}) {
  PluginEntry e;
  e.Name = name;
  e.Command = command;
  e.Args = std::move(args);
  return e;
}

// Member keys match in any letter case (`MCPSERVERS`, `Command`, `ENV`), unknown keys such as
// `extra` are ignored, and null members count as absent rather than as a wrong type.
TEST(MCPJSON, ReadsServersSortedAndNormalised) {
  TestHome t;
  const std::string path = t.Write("work/.mcp.json", R"({
  "MCPSERVERS": {
    "zeta": {"Command": "npx -y pkg", "ENV": {"A": "1"}, "auto_start": false, "extra": 1},
    "alpha": {"type": "sse", "url": "https://x/sse", "headers": {"H": "v"}},
    "nulls": {"command": null, "args": null}
  }
})");
  Result<std::vector<PluginEntry>> r = loadMCPJSON(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "alpha");
  EXPECT_EQ((*r)[0].Type, "sse");
  EXPECT_EQ((*r)[0].Headers, (StringMap{{"H", "v"}}));
  EXPECT_EQ((*r)[1].Name, "nulls");
  // `zeta` has no `args` member: its one-line command `npx -y pkg` is split, the first word
  // staying the command and the rest becoming arguments.
  EXPECT_EQ((*r)[2].Command, "npx");
  EXPECT_EQ((*r)[2].Args, (StringList{"-y", "pkg"}));
  EXPECT_EQ((*r)[2].Env, (StringMap{{"A", "1"}}));
  // An explicit `false` has to stay distinct from an absent `auto_start`, hence the comparison
  // with a filled optional.
  EXPECT_EQ((*r)[2].AutoStart, std::optional<bool>(false));
  EXPECT_TRUE((*r)[2].Tier.empty());

  Result<MCPJSONLookup> one = LoadMCPJSONPlugin(path, "alpha");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->found);
  // Server names, unlike member keys, are matched with their exact case; a name that is not there
  // is a successful lookup with `found` false, not an error.
  EXPECT_FALSE(LoadMCPJSONPlugin(path, "ALPHA")->found);
  EXPECT_TRUE(loadMCPJSON(t.root() + "/none.json")->empty());
}

TEST(MCPJSON, ReadErrorsNameTheFile) {
  TestHome t;
  struct Case {
    const char* content;
    const char* prefix;
  } cases[] = {
      {"{", "mcp config "},
      {R"({"mcpServers": []})", "mcp config "},
      {R"({"mcpServers": {"a": {"args": "x"}}})", "mcp config "},
  };
  // The cases fail at three depths: the text does not parse, the server list is an array, and a
  // member of one server has the wrong type.
  for (const Case& c : cases) {
    const std::string path = t.Write("work/.mcp.json", c.content);
    Result<std::vector<PluginEntry>> r = loadMCPJSON(path);
    ASSERT_FALSE(r.ok()) << c.content;
    // `rfind(prefix, 0)` looks only at position 0, so this is a starts-with test; the detail after
    // the path is left open.
    EXPECT_EQ(r.error().Text().rfind("mcp config " + path + ": ", 0), 0u) << r.error().Text();
  }
  // A document that is just `null` parses and reads as a list without servers, unlike the array
  // above, which is an error.
  t.Write("work/.mcp.json", "null");
  EXPECT_TRUE(loadMCPJSON(t.work() + "/.mcp.json")->empty());
}

TEST(MCPJSON, UpsertKeepsWhatTheEntryDoesNotDescribe) {
  TestHome t;
  const std::string path = t.Write("work/.mcp.json", R"({"zz": {"b": 1, "a": "<x>"},
 "mcpServers": {
  "other": {"z": 1, "command": "keep"},
  "fs": {"description": "files", "command": "old", "args": ["a"], "auto_start": true}
 }, "aa": true})");
  // The stored `fs` is a local command and this entry is a remote one, so `command`, `args` and
  // `auto_start` must vanish while `description`, which an entry cannot express, stays. The odd
  // spellings check normalising on save: `SSE` becomes `sse`, the URL loses its outer blanks and
  // the headers are written in key order.
  PluginEntry remote;
  remote.Name = "fs";
  remote.Type = "SSE";
  remote.URL = " https://h/sse ";
  remote.Headers = {{"Z", "1"}, {"A", "2"}};
  Result<bool> created = UpsertMCPJSONPlugin(path, remote);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_FALSE(*created);
  // Only the server's changed members move; its one-line layout and everything else stay.
  EXPECT_EQ(t.Read("work/.mcp.json"), R"({"zz": {"b": 1, "a": "<x>"},
 "mcpServers": {
  "other": {"z": 1, "command": "keep"},
  "fs": {"description": "files", "type": "sse", "url": "https://h/sse", "headers": {"A":"2","Z":"1"}}
 }, "aa": true})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing list keeps its mode
}

TEST(MCPJSON, UpsertCreatesAndRemoveDeletes) {
  TestHome t;
  // The test itself does not make `sub`, so the save has to cope with a list whose directory may
  // not exist yet.
  const std::string path = t.work() + "/sub/.mcp.json";
  // Saving splits a one-line command as loading does: ` npx -y srv ` is trimmed and stored as
  // `npx` with the arguments `-y` and `srv`.
  Result<bool> created = UpsertMCPJSONPlugin(path, Local("fs", " npx -y srv "));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  EXPECT_EQ(t.Read("work/sub/.mcp.json"),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n"
            "      \"args\": [\n        \"-y\",\n        \"srv\"\n      ]\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new list may hold tokens

  // An invalid entry is refused with the entry's own error, without the `mcp config` prefix that
  // file problems carry.
  Result<bool> invalid = UpsertMCPJSONPlugin(path, Local("", "x"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text(), "plugin: name is required");

  // Removing an unknown name, or from a missing file, succeeds with false; dereferencing the
  // result relies on it not being an error.
  EXPECT_FALSE(*RemoveMCPJSONPlugin(path, "nope"));
  EXPECT_FALSE(*RemoveMCPJSONPlugin(t.work() + "/missing.json", "fs"));
  EXPECT_TRUE(*RemoveMCPJSONPlugin(path, "fs"));
  // Removing the last server keeps the `mcpServers` member as an empty object, so a second removal
  // finds a valid list and reports false.
  EXPECT_EQ(t.Read("work/sub/.mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(*RemoveMCPJSONPlugin(path, "fs"), false);
}

TEST(MCPJSON, ConcurrentUpdatesLoseNoServer) {
  TestHome t;
  const std::string path = t.Write("work/.mcp.json", R"({"mcpServers": {}})");
  constexpr int kWriters = 6;
  constexpr int kEach = 4;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while threads run; `path` can be a
    // reference since the threads are joined before it goes out of scope.
    writers.emplace_back([&path, w] {
      for (int i = 0; i < kEach; ++i) {
        // Names are unique per writer and round, `s0_0` to `s5_3`, so 6 * 4 = 24 saves must leave
        // 24 servers; one save overwriting another's result would show as a smaller count.
        const std::string name = "s" + std::to_string(w) + "_" + std::to_string(i);
        auto r = UpsertMCPJSONPlugin(path, Local(name.c_str(), "server"));
        EXPECT_TRUE(r.ok()) << r.error().Text();
      }
    });
  }
  for (auto& th : writers) th.join();
  Result<std::vector<PluginEntry>> r = loadMCPJSON(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), static_cast<size_t>(kWriters * kEach));
}

// Saves into lists a person wrote: only the lines of the change differ, and the list reads
// back with exactly that change.
TEST(MCPJSON, HandWrittenListsChangeOnlyTheirLines) {
  // Differs from the `db` server in the file below only in `B` (3 instead of 2), so that single
  // value may change; `timeout` must keep its spelling `1e3`, which rewriting the number could
  // lose.
  PluginEntry with_env = Local("db", "db-server", {"--ro"});
  with_env.Env = {{"A", "1"}, {"B", "3"}};
  struct Case {
    const char* name;
    const char* file;
    std::optional<PluginEntry> upsert;  // else remove `remove`
    const char* remove;
    const char* want;
  } cases[] = {
      {"new server in four-space layout",
       "{\n    \"note\": 1.50,\n    \"mcpServers\": {\n        \"a\": {\"command\": \"x\"}\n    }\n}\n",
       Local("b", "y"), "",
       "{\n    \"note\": 1.50,\n    \"mcpServers\": {\n        \"a\": {\"command\": \"x\"},\n"
       "        \"b\": {\n            \"command\": \"y\"\n        }\n    }\n}\n"},
      {"one environment value",
       "{\"mcpServers\": {\n\t\"db\": {\n\t\t\"command\": \"db-server\",\n\t\t\"args\": [\"--ro\"],\n"
       "\t\t\"env\": {\"A\": \"1\", \"B\": \"2\"},\n\t\t\"timeout\": 1e3\n\t}\n}}\n",
       with_env, "",
       "{\"mcpServers\": {\n\t\"db\": {\n\t\t\"command\": \"db-server\",\n\t\t\"args\": [\"--ro\"],\n"
       "\t\t\"env\": {\"A\": \"1\", \"B\": \"3\"},\n\t\t\"timeout\": 1e3\n\t}\n}}\n"},
      {"the same entry again", "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}", Local("a", "x"), "",
       "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}"},
      {"an empty list dropped",
       "{ \"mcpServers\" : { \"a\" : { \"command\" : \"x\" , \"args\":[ ] } } }", Local("a", "x"), "",
       "{ \"mcpServers\" : { \"a\" : { \"command\" : \"x\" } } }"},
      {"middle server removed",
       "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n    \"b\": {\"command\": \"y\"},\n"
       "    \"c\": {\"command\": \"z\"}\n  }\n}\n",
       std::nullopt, "b",
       "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n    \"c\": {\"command\": \"z\"}\n  }\n}\n"},
      {"last server removed",
       "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n    \"b\": {\"command\": \"y\"}\n  }\n}\n",
       std::nullopt, "b", "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"}\n  }\n}\n"},
      {"servers added to a list without them",
       "{\n  \"other\": true\n}\n", Local("a", "x"), "",
       "{\n  \"other\": true,\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    }\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    TestHome t;
    const std::string path = t.Write("work/.mcp.json", c.file);
    // The expected servers come from the list as read before the save, with the same change
    // applied in memory. This catches an edit that gives the right text for the target but alters
    // how another server reads.
    std::vector<PluginEntry> want = *loadMCPJSON(path);
    // The target goes out for upserts too: in the `db` case the old entry with `B` = 2 is dropped
    // here and the one with 3 is added below, otherwise the name would be expected twice.
    std::erase_if(want, [&](const PluginEntry& e) {
      return e.Name == (c.upsert ? c.upsert->Name : std::string(c.remove));
    });
    if (c.upsert) {
      Result<bool> r = UpsertMCPJSONPlugin(path, *c.upsert);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      want.push_back(*c.upsert);
      // `loadMCPJSON` returns servers in byte order of their names, so the appended entry has to
      // be sorted into place before the vectors are compared.
      std::sort(want.begin(), want.end(),
                [](const PluginEntry& a, const PluginEntry& b) { return a.Name < b.Name; });
    } else {
      Result<bool> r = RemoveMCPJSONPlugin(path, c.remove);
      ASSERT_TRUE(r.ok() && *r) << c.name;
    }
    EXPECT_EQ(t.Read("work/.mcp.json"), c.want) << c.name;
    EXPECT_EQ(*loadMCPJSON(path), want) << c.name;
  }
}

// A save that cannot keep the list whole fails, names why and leaves the file as it was.
TEST(MCPJSON, SavesThatCannotBeDoneInPlaceWriteNothing) {
  // In the last case keys match in any letter case, so a server written under `mcpServers` would
  // be hidden by the later `MCPServers`: `fs` would still read as `b` instead of `npx`. The check
  // that reads the new text back refuses the save.
  struct Case {
    const char* name;
    const char* file;
    const char* error;  // after "mcp config <path>: "
  } cases[] = {
      {"unparseable", "{\"mcpServers\": {\"a\": {\"command\": \"x\"}", ""},
      {"a server named twice",
       "{\"mcpServers\": {\"fs\": {\"command\": \"a\"}, \"fs\": {\"command\": \"b\"}}}",
       "cannot edit in place: key \"fs\" appears twice in one object"},
      {"shadowed by a later spelling",
       "{\"mcpServers\": {}, \"MCPServers\": {\"fs\": {\"command\": \"b\"}}}",
       "cannot edit in place: the servers would not read back as saved"},
  };
  for (const Case& c : cases) {
    TestHome t;
    const std::string path = t.Write("work/.mcp.json", c.file);
    Result<bool> r = UpsertMCPJSONPlugin(path, Local("fs", "npx"));
    ASSERT_FALSE(r.ok()) << c.name;
    // The error is compared as a prefix, so the empty text of the unparseable case checks only
    // that the file is named.
    EXPECT_EQ(r.error().Text().rfind("mcp config " + path + ": " + c.error, 0), 0u)
        << r.error().Text();
    EXPECT_EQ(t.Read("work/.mcp.json"), c.file) << c.name;
  }

  // A link or FIFO in the list's place is not replaced.
  TestHome t;
  // The link's target is a valid, editable list, so the link itself is the only reason left to
  // refuse.
  const std::string outside = t.Write("outside.json", R"({"mcpServers": {}})");
  const std::string path = t.work() + "/.mcp.json";
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  Result<bool> linked = UpsertMCPJSONPlugin(path, Local("fs", "npx"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(),
            "mcp config " + path + ": " + path + " is a link; a save does not replace it");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(t.Read("outside.json"), R"({"mcpServers": {}})");
  // `mkfifo` fails on an existing path, so the link has to go first.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears; a save that did so before
  // checking the file type would hang here instead of failing.
  Result<bool> fifo = UpsertMCPJSONPlugin(path, Local("fs", "npx"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Text(), "mcp config " + path + ": " + path + " is a FIFO, not a regular file");
}

// One of the savers of ConcurrentProcessesLoseNoServer: list <path>, saver <i>.
TEST(MCPJSON, ChildJobSaveServers) {
  // Each saver adds `p<i>` and `p<i>b`, then removes the second, leaving one server after three
  // updates. The outcome goes back as the exit status, 0 when all three succeeded; `_exit` ends
  // the child at once, without exit handlers or the rest of the test run.
  auto args = vusk::testing::ChildJobArgs("save-servers");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  const std::string& path = args->at(0);
  const std::string name = "p" + args->at(1);
  vusk::testing::ChildJobAtStartLine();
  ::_exit(UpsertMCPJSONPlugin(path, Local(name.c_str(), "server")).ok() &&
                  UpsertMCPJSONPlugin(path, Local((name + "b").c_str(), "server")).ok() &&
                  RemoveMCPJSONPlugin(path, name + "b").ok()
              ? 0
              : 1);
}

// Processes saving at once through the list's lock lose none of each other's servers.
TEST(MCPJSON, ConcurrentProcessesLoseNoServer) {
  TestHome t;
  const std::string head = "{\n  \"mcpServers\": {\n    \"kept\": {\"command\": \"k\"}\n  }\n}\n";
  const std::string path = t.Write("work/.mcp.json", head);
  constexpr int kProcesses = 12;
  EXPECT_TRUE(vusk::testing::RunChildJobs(kProcesses, {"MCPJSON.ChildJobSaveServers", "save-servers", {path}}));
  Result<std::vector<PluginEntry>> r = loadMCPJSON(path);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Twelve savers leave one server each beside `kept`, 13 in all; a lost save gives fewer, a lost
  // removal leaves a `b` name and gives more.
  ASSERT_EQ(r->size(), size_t{kProcesses} + 1);
  // The hand-written server stays first in its one-line layout, gaining only the comma before the
  // added servers.
  EXPECT_EQ(t.Read("work/.mcp.json").rfind("{\n  \"mcpServers\": {\n    \"kept\": {\"command\": \"k\"},", 0), 0u);
}

TEST(MCPJSON, RefusesListsThatAreNotObjects) {
  TestHome t;
  const std::string path = t.Write("work/.mcp.json", R"({"mcpServers": ["x"]})");
  Result<bool> up = UpsertMCPJSONPlugin(path, Local("fs", "npx"));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Text(), "mcp config " + path + ": mcpServers must be an object");
  Result<bool> rm = RemoveMCPJSONPlugin(path, "fs");
  ASSERT_FALSE(rm.ok());
  EXPECT_EQ(rm.error().Text(), "mcp config " + path + ": mcpServers must be an object");

  // A null server is not treated as absent: the upsert refuses to overwrite it and leaves the file
  // alone.
  t.Write("work/.mcp.json", R"({"mcpServers": {"fs": null}})");
  up = UpsertMCPJSONPlugin(path, Local("fs", "npx"));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Text(), "mcp config " + path + ": server \"fs\" is not an object");
  EXPECT_EQ(t.Read("work/.mcp.json"), R"({"mcpServers": {"fs": null}})");
}

TEST(LegacyMCP, ServersAndOneLineServerTexts) {
  TestHome t;
  EXPECT_EQ(legacyConfigPath(), t.home() + "/.vusk/config.json");
  const std::string path = t.Write("home/.vusk/config.json", R"({
    "mcpServers": {"b": {"command": "b"}, "a": {"command": "a"}, "files": {"command": "f"}},
    "mcpDisabled": ["b"],
    "mcp": ["", "uvx tool --x", "files=npx -y other", "docs=npx -y @m/docs /data",
            "web=https://h/sse", "st=STREAMABLE+HTTPS://H/mcp", "mcp-2=x y", "bad='open"],
    "mcpEnv": {"docs": {"K": "v"}, "a": {"K": "no"}}
  })");
  // Six servers remain: `b` is disabled, `files=` and `mcp-2=` repeat names already taken, the
  // empty text holds nothing and `bad` has an unclosed quote. Entries of `mcpServers` come first,
  // sorted by name, then the one-line texts in file order.
  std::vector<PluginEntry> got = loadLegacyMCP(path);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Name, "a");
  // `mcpEnv` has values for `a` too, but they reach only servers given as one-line texts, as with
  // `docs` below.
  EXPECT_TRUE(got[0].Env.empty());
  EXPECT_EQ(got[1].Name, "files");
  EXPECT_EQ(got[1].Command, "f");
  // A text without a name is called after its position counted from 1, skipped texts included: the
  // empty string is first, so `uvx tool --x` becomes `mcp-2`.
  EXPECT_EQ(got[2].Name, "mcp-2");
  EXPECT_EQ(got[2].Command, "uvx");
  EXPECT_EQ(got[2].Args, (StringList{"tool", "--x"}));
  EXPECT_EQ(got[3].Name, "docs");
  EXPECT_EQ(got[3].Command, "npx");
  EXPECT_EQ(got[3].Args, (StringList{"-y", "@m/docs", "/data"}));
  EXPECT_EQ(got[3].Env, (StringMap{{"K", "v"}}));
  EXPECT_EQ(got[4].Name, "web");
  EXPECT_EQ(got[4].Type, "sse");
  EXPECT_EQ(got[4].URL, "https://h/sse");
  EXPECT_EQ(got[5].Name, "st");
  EXPECT_EQ(got[5].Type, "http");
  EXPECT_EQ(got[5].URL, "HTTPS://H/mcp");

  EXPECT_TRUE(loadLegacyMCP("").empty());
  t.Write("home/.vusk/config.json", "{not json");
  EXPECT_TRUE(loadLegacyMCP(path).empty());
  EXPECT_FALSE(parseLegacyMCPSpec("name=   ").has_value());
  // This path with a blank in it stays whole as the command, `--x` included, where `uvx tool --x`
  // was split into words.
  std::optional<PluginEntry> path_spec = parseLegacyMCPSpec("/opt/My App/srv --x");
  ASSERT_TRUE(path_spec.has_value());
  EXPECT_EQ(path_spec->Command, "/opt/My App/srv --x");
  // `9x` is not accepted as a server name, so the `=` does not separate anything and stays part of
  // the command's first word.
  EXPECT_EQ(parseLegacyMCPSpec("9x=cmd a")->Command, "9x=cmd");
}

}  // namespace
}  // namespace vusk::config
