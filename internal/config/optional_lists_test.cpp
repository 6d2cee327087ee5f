// Lists whose absence means something else than an empty list (`agent.keep`: absent keeps
// errors, empty keeps nothing; a provider's `vision_models`: present states the vision models)
// keep their state through every render, the whole-file and the incremental save and the load.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/render.h"
#include "internal/config/render_delta.h"
#include "internal/config/render_test_support.h"
#include "internal/config/save.h"
#include "internal/config/save_merge.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using render_testing::PythonTOMLMany;
using testing_support::TestHome;
using State = std::optional<StringList>;

// The final line feed lets a vision_models line be appended and still belong to this provider
// table. The tests also look for this text byte for byte after an edit, so it has to stay in one
// piece.
constexpr std::string_view kProvider =
    "[[providers]]\nname = \"work\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"m\"\napi_key_env = \"WORK_KEY\"\n";

// One optional list seen from four sides: the record, the parsed file, the key's name and a
// hand-written file. The tests loop over these, so another list of this kind needs only one more
// entry in Fields().
struct Field {
  const char* name;
  // Null when the record has no such provider. The pointer reaches into the Config and must not
  // outlive it or a change of its Providers.
  std::function<State*(Config&)> at;          // the field in a record holding the provider
  std::vector<std::string> json;               // its place in tomllib's reading
  std::function<std::string(const std::string&)> file;  // a hand-written file with `line`
};

// The order counts: later tests take agent.keep as Fields()[0] and vision_models as Fields()[1].
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"agent.keep", [](Config& c) { return &c.Agent.Keep; }, {"agent", "keep"},
       [](const std::string& line) {
         // The line has to come before the provider block, since a key after the [[providers]]
         // header would belong to the provider and not to agent.
         return "# hand-written note\n[agent]\ntemperature = 0.3\n" + line + "\n" + std::string(kProvider);
       }},
      {"vision_models",
       [](Config& c) {
         // Looked up by name, because a loaded record may hold other providers in front of this
         // one.
         ProviderEntry* p = c.Provider("work");
         return p == nullptr ? nullptr : &p->VisionModels;
       },
       {"providers", "0", "vision_models"},
       [](const std::string& line) {
         // Here the line follows the provider block, as the last key of that table. For the absent
         // state it is empty and leaves just a blank line.
         return "# hand-written note\n[agent]\ntemperature = 0.3\n\n" + std::string(kProvider) + line + "\n";
       }},
  };
  return fields;
}

// One of the states a list can be in, with the record's value beside the text that stands for it.
struct Named {
  const char* name;
  State value;
  const char* line;  // how a hand-written file holds it
};

// The word keep_or_models stands in for the real key, which LineFor fills in. The trailing comment
// on the empty list gives the editor something to cope with behind the value.
const std::vector<Named>& States() {
  static const std::vector<Named> states = {
      {"absent", std::nullopt, ""},
      {"empty", StringList{}, "keep_or_models = []   # stated empty"},
      {"listed", StringList{"user_marked"}, "keep_or_models = [\"user_marked\"]"},
  };
  return states;
}

// Swaps the 14 bytes of the placeholder for the last step of the field's path: "keep_or_models =
// []" becomes "vision_models = []" for the second field. The absent state has no placeholder and
// stays an empty string.
std::string LineFor(const Field& f, const Named& s) {
  std::string line = s.line;
  if (const size_t at = line.find("keep_or_models"); at != std::string::npos) {
    line.replace(at, 14, f.json.back());
  }
  return line;
}

// Matches kProvider value for value. The built-in providers are replaced, not extended, so that
// "work" is at index 0, where the path in Field expects it.
Config WithProvider() {
  Config cfg = Default();
  ProviderEntry work;
  work.Name = "work";
  work.Kind = "openai";
  work.BaseURL = "http://127.0.0.1:9/v1";
  work.Model = "m";
  work.APIKeyEnv = "WORK_KEY";
  cfg.Providers = {work};
  return cfg;
}

// tomllib's reading of the field: "<absent>", or its JSON.
std::string Read(const render_testing::Parsed& p, const Field& f) {
  // A text that does not parse gets a value of its own, which can match no wanted state and
  // carries the parser's message into the failure.
  if (!p.ok) return "<invalid: " + p.error + ">";
  const json::Value* v = &p.value;
  for (const std::string& k : f.json) {
    // In an array the step is a decimal index, such as the "0" in providers, 0, vision_models.
    if (v->is_array()) {
      const size_t i = std::stoul(k);
      if (i >= v->size()) return "<absent>";
      v = &(*v)[i];
    } else if (v->is_object() && v->contains(k)) {
      v = &(*v)[k];
    } else {
      return "<absent>";
    }
  }
  return v->dump();
}

// Want, Show and Read share one notation, so results compare as strings: "<absent>", "[]" or
// "[\"user_marked\"]".
std::string Want(const State& s) { return s ? json::Value(*s).dump() : "<absent>"; }

// A lost provider is told apart from an absent list; otherwise a save that dropped the whole
// provider would pass as a correct removal.
std::string Show(const State* s) {
  if (s == nullptr) return "<no provider>";
  return *s ? json::Value(**s).dump() : "<absent>";
}

// Goes through the full load of user and project files, so it serves for an edit of either one. A
// failed load returns its error text, which matches no state.
std::string LoadedField(const TestHome& home, const Field& f) {
  Result<Config> got = LoadForRoot(home.work(), true);
  if (!got.ok()) return "<load failed: " + got.error().Text() + ">";
  return Show(f.at(*got));
}

TEST(OptionalLists, EveryRenderKeepsTheState) {
  for (const Field& f : Fields()) {
    for (const Named& s : States()) {
      for (std::string_view scope : {kRenderScopeUser, kRenderScopeProject, kRenderScopeFull}) {
        // Built anew for each scope, so that nothing one render does to the record can reach the
        // next.
        Config cfg = WithProvider();
        *f.at(cfg) = s.value;
        const std::string text = RenderTOMLForScope(&cfg, std::string(scope));
        Result<Config> back = decodeConfigText(text, true);
        ASSERT_TRUE(back.ok()) << back.error().Text();
        EXPECT_EQ(Show(f.at(*back)), Want(s.value)) << f.name << " " << s.name << " " << scope;
      }
      // The project delta too: a present list, empty or not, differs from the built-in absence.
      Config cfg = WithProvider();
      *f.at(cfg) = s.value;
      const std::string delta = RenderTOMLProjectDelta(&cfg);
      Result<Config> back = decodeConfigText(delta, true);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(Show(f.at(*back)), Want(s.value)) << f.name << " " << s.name << " delta\n" << delta;
    }
  }
}

// Covers 2 fields, 3 states and 2 places, 12 files in all. Texts and loaded values are gathered
// first, because each TestHome ends with its round, and then one call parses all the texts.
TEST(OptionalLists, WholeNewFileKeepsTheState) {
  struct Saved {
    std::string what, text, want, loaded;
    const Field* field;
  };
  std::vector<Saved> saved;
  for (const Field& f : Fields()) {
    for (const Named& s : States()) {
      for (bool project : {false, true}) {
        TestHome home;
        // userConfigPath reads the environment at each call, so the TestHome has to exist before
        // this line.
        const std::string path = project ? home.work() + "/vusk.toml" : userConfigPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Status st = EditFile(path, [&](Config* cfg) {
          // The provider must be in the record before the field is reached; without it the
          // vision_models lookup would give a null pointer.
          cfg->Providers = WithProvider().Providers;
          *f.at(*cfg) = s.value;
          return Ok();
        });
        ASSERT_TRUE(st.ok()) << st.error().Text();
        // The load has to happen here, while the files still exist. Keeping &f is fine because
        // Fields() returns a static list.
        saved.push_back({std::string(f.name) + " " + s.name + (project ? " project" : " user"),
                         home.Read(std::filesystem::relative(path, home.root()).string()),
                         Want(s.value), LoadedField(home, f), &f});
      }
    }
  }
  std::vector<std::string> texts;
  for (const Saved& s : saved) texts.push_back(s.text);
  const std::vector<render_testing::Parsed> parsed = PythonTOMLMany(texts);
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(Read(parsed[i], *saved[i].field), saved[i].want) << saved[i].what << "\n" << saved[i].text;
    EXPECT_EQ(saved[i].loaded, saved[i].want) << saved[i].what;
  }
}

// A hand-written file moved from every state to every other through the public edit: only the
// field's line changes, tomllib and the loader read the new state.
TEST(OptionalLists, IncrementalSaveMovesBetweenStates) {
  // Holds both texts, so that the state before the edit can be read by the same parser as the
  // state after it.
  struct Saved {
    std::string what, before, after, want, loaded;
    const Field* field;
  };
  std::vector<Saved> saved;
  for (const Field& f : Fields()) {
    for (const Named& from : States()) {
      for (const Named& to : States()) {
        for (bool project : {false, true}) {
          TestHome home;
          const std::string path = project ? home.work() + "/vusk.toml" : userConfigPath();
          std::filesystem::create_directories(std::filesystem::path(path).parent_path());
          const std::string before = f.file(LineFor(f, from));
          home.Write(std::filesystem::relative(path, home.root()).string(), before);
          const std::string what = std::string(f.name) + " " + from.name + " -> " + to.name +
                                   (project ? " project" : " user");
          Status st = EditFile(path, [&](Config* cfg) {
            State* field = f.at(*cfg);
            // Turns a provider that failed to load into a failed edit with a message. The explicit
            // Status keeps both returns of the lambda at one type, as its deduced return type
            // requires.
            if (field == nullptr) return Status(Error::New("no provider"));
            *field = to.value;
            return Ok();
          });
          ASSERT_TRUE(st.ok()) << what << ": " << st.error().Text();
          const std::string after = home.Read(std::filesystem::relative(path, home.root()).string());
          saved.push_back({what, before, after, Want(to.value), LoadedField(home, f), &f});
        }
      }
    }
  }
  // All the texts after the edit come first, then all those before it. With 36 saves, entry i has
  // its result at parsed[i] and its starting state at parsed[36 + i].
  std::vector<std::string> texts;
  for (const Saved& s : saved) texts.push_back(s.after);
  for (const Saved& s : saved) texts.push_back(s.before);
  const std::vector<render_testing::Parsed> parsed = PythonTOMLMany(texts);
  for (size_t i = 0; i < saved.size(); ++i) {
    const Saved& s = saved[i];
    const std::string held = Read(parsed[saved.size() + i], *s.field);
    EXPECT_EQ(Read(parsed[i], *s.field), s.want) << s.what << "\n" << s.after;
    EXPECT_EQ(s.loaded, s.want) << s.what;
    // Every other line stays.
    EXPECT_NE(s.after.find("# hand-written note\n[agent]\ntemperature = 0.3\n"), std::string::npos) << s.what;
    EXPECT_NE(s.after.find(std::string(kProvider)), std::string::npos) << s.what << "\n" << s.after;
    // An edit that sets the state already held must leave the file byte for byte as it was,
    // comments and spacing included.
    if (s.want == held) EXPECT_EQ(s.after, s.before) << s.what;
  }
}

// The other forms a hand-written key takes: each goes when the list becomes absent, and changes
// in place otherwise.
TEST(OptionalLists, KeyFormsEditInPlace) {
  // The whole file is compared, so a stray comma, blank line or space counts as a failure.
  struct Case {
    const char* what;
    std::string text;
    State to;
    std::string want;  // the whole file afterwards
  };
  // Removing the first member of an inline table takes the comma after it, removing the last takes
  // the comma before it. The only member leaves both padding spaces, hence "{  }". An array over
  // several lines goes with all its lines.
  const Case cases[] = {
      {"dotted key at the top", "agent.keep = []\nagent.temperature = 0.3\n", std::nullopt,
       "agent.temperature = 0.3\n"},
      {"inline table, first member", "agent = { keep = [], temperature = 0.3 }\n", std::nullopt,
       "agent = { temperature = 0.3 }\n"},
      {"inline table, last member", "agent = { temperature = 0.3, keep = [\"errors\"] }\n", std::nullopt,
       "agent = { temperature = 0.3 }\n"},
      {"inline table, only member", "agent = { keep = [] }\n", std::nullopt, "agent = {  }\n"},
      {"array over lines", "[agent]\nkeep = [\n  \"errors\",\n]\ntemperature = 0.3\n", std::nullopt,
       "[agent]\ntemperature = 0.3\n"},
      {"inline table, to empty", "agent = { keep = [\"errors\"], temperature = 0.3 }\n", StringList{},
       "agent = { keep = [], temperature = 0.3 }\n"},
      {"dotted key, from absent", "agent.temperature = 0.3\n", StringList{},
       "agent.temperature = 0.3\nagent.keep = []\n"},
  };
  for (const Case& c : cases) {
    TestHome home;
    const std::string path = home.Write("work/vusk.toml", c.text);
    Status st = EditFile(path, [&](Config* cfg) {
      cfg->Agent.Keep = c.to;
      return Ok();
    });
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().Text();
    EXPECT_EQ(home.Read("work/vusk.toml"), c.want) << c.what;
    // The exact text alone would not show that the loader reads the new state from it.
    EXPECT_EQ(LoadedField(home, Fields()[0]), Want(c.to)) << c.what;
  }
}

// Spellings a hand-written file may use for the key: the list goes or changes, or the save
// fails; a save that reports success never leaves the old list behind.
TEST(OptionalLists, OtherSpellingsNeverKeepTheOldList) {
  // There is no wanted text here, since either outcome is accepted: a correct change or a refused
  // save.
  struct Case {
    const char* what;
    std::string text;
    State to;
  };
  const Case cases[] = {
      {"quoted key", "[agent]\n\"keep\" = [\"errors\"]\ntemperature = 0.3\n", std::nullopt},
      {"quoted table", "[\"agent\"]\nkeep = [\"errors\"]\n", std::nullopt},
      {"spaces in dotted key", "agent . keep = [\"errors\"]\n", std::nullopt},
      {"windows line ends", "[agent]\r\nkeep = [\"errors\"]\r\ntemperature = 0.3\r\n", std::nullopt},
      {"no final line feed", "[agent]\nkeep = [\"errors\"]", std::nullopt},
      {"comment after", "[agent]\nkeep = [\"errors\"] # mine\ntemperature = 0.3\n", std::nullopt},
      {"inline table in a header", "[agent.x]\ny = 1\n[agent]\nkeep = [\"errors\"]\n", std::nullopt},
      {"inline table over lines", "agent = { keep = [\n  \"errors\",\n], temperature = 0.3 }\n", std::nullopt},
      {"quoted key to empty", "[agent]\n\"keep\" = [\"errors\"]\n", StringList{}},
  };
  for (const Case& c : cases) {
    TestHome home;
    const std::string path = home.Write("work/vusk.toml", c.text);
    Status st = EditFile(path, [&](Config* cfg) {
      cfg->Agent.Keep = c.to;
      return Ok();
    });
    // A refused save must not have touched the file, so the original text has to be there in full.
    if (!st.ok()) {
      EXPECT_EQ(home.Read("work/vusk.toml"), c.text) << c.what;
      continue;
    }
    EXPECT_EQ(LoadedField(home, Fields()[0]), Want(c.to)) << c.what << "\n" << home.Read("work/vusk.toml");
  }
  // A provider written as an inline table in an array.
  for (const State& to : {State(std::nullopt), State(StringList{})}) {
    TestHome home;
    const std::string text =
        "providers = [{ name = \"work\", kind = \"openai\", base_url = \"http://127.0.0.1:9/v1\", "
        "model = \"m\", api_key_env = \"WORK_KEY\", vision_models = [\"m\"] }]\n";
    const std::string path = home.Write("work/vusk.toml", text);
    Status st = EditFile(path, [&](Config* cfg) {
      // The list sits inside a table that is itself an array element, so no line belongs to it
      // alone.
      ProviderEntry* p = cfg->Provider("work");
      if (p == nullptr) return Status(Error::New("no provider"));
      p->VisionModels = to;
      return Ok();
    });
    if (!st.ok()) {
      EXPECT_EQ(home.Read("work/vusk.toml"), text);
      continue;
    }
    EXPECT_EQ(LoadedField(home, Fields()[1]), Want(to)) << home.Read("work/vusk.toml");
  }
}

// A project's list replaces the user's, an empty one too; an absent one leaves the user's.
TEST(OptionalLists, ProjectListOverridesTheUserList) {
  // The user file always lists user_marked; only the project file varies. The last case expects
  // "errors" alone, which shows that the lists are replaced and not joined.
  struct Case {
    const char* project;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(["user_marked"])"},
      {"[agent]\nkeep = []\n", "[]"},
      {"[agent]\nkeep = [\"errors\"]\n", R"(["errors"])"},
  };
  for (const Case& c : cases) {
    TestHome home;
    const std::string user = userConfigPath();
    std::filesystem::create_directories(std::filesystem::path(user).parent_path());
    // Write takes a path relative to the test root, while userConfigPath returns an absolute one.
    home.Write(std::filesystem::relative(user, home.root()).string(), "[agent]\nkeep = [\"user_marked\"]\n");
    home.Write("work/vusk.toml", c.project);
    EXPECT_EQ(LoadedField(home, Fields()[0]), c.want) << c.project;
  }
}

}  // namespace
}  // namespace vusk::config
