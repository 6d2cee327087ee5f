#include "internal/tool/builtin/stored_keys.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "internal/tool/builtin/edit_file.h"
#include "internal/tool/builtin/glob.h"
#include "internal/tool/builtin/grep.h"
#include "internal/tool/builtin/list_dir.h"
#include "internal/tool/builtin/notebook_edit.h"
#include "internal/tool/builtin/read_file.h"
#include "internal/tool/builtin/write_file.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "sk-fake-0123456789";

std::string Args(const json::Value& v) { return v.dump(); }

// Whether a listing has a line naming the file `name` (alone or as the last part of a path,
// before an optional tab and size).
bool Lists(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, line.find('\t'));
    if (line == name || line.ends_with("/" + std::string(name))) return true;
    start = end + 1;
  }
  return false;
}

// A key stored through the credentials store in a scratch home whose support folder is not
// hidden (ripgrep would skip a hidden one on its own), plus an ordinary file beside it.
class StoredKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = home_.root() + "/state";
    home_.Set("BRIMLOW_STATE_HOME", support_);
    auto stored = config::SetCredential("DEEPSEEK_API_KEY", std::string(kKey));
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    credentials_ = *stored;
    ASSERT_EQ(credentials_, config::UserCredentialsPath());
    home_.Write("state/notes.txt", "plain notes\n");
    home_.Write("home/readme.txt", "sk-fake is the prefix of test keys\n");
  }

  std::string Home() const { return home_.home(); }

  config::testing_support::TestHome home_;
  std::string support_;
  std::string credentials_;
};

TEST_F(StoredKeysTest, ReadFileRefusesEverySpelling) {
  fs::create_symlink(credentials_, Home() + "/link");
  ASSERT_EQ(link(credentials_.c_str(), (Home() + "/hard.txt").c_str()), 0);
  home_.Write("state/credentials", "OPENAI_API_KEY=sk-fake-old\n");
  const std::string spellings[] = {
      credentials_,
      support_ + "/../state/./.env",
      "../state/.env",  // relative to the working folder
      Home() + "/link",
      Home() + "/hard.txt",
      support_ + "/credentials",  // an older key file
      "/proc/self/root" + credentials_,
  };
  auto read = MakeReadFile(home_.work());
  for (const std::string& path : spellings) {
    tool::CallResult r = read->Execute({}, Args({{"path", path}}));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.Err->Text().find("holds the stored API keys"), std::string::npos) << r.Err->Text();
    EXPECT_EQ(r.Text.find(kKey), std::string::npos);
  }
  tool::CallResult plain = read->Execute({}, Args({{"path", support_ + "/notes.txt"}}));
  EXPECT_TRUE(plain.ok());
  EXPECT_NE(plain.Text.find("plain notes"), std::string::npos);
}

TEST_F(StoredKeysTest, ListingsLeaveTheFileOut) {
  auto ls = NewListDir(home_.work());
  tool::CallResult flat = ls->Execute({}, Args({{"path", support_}}));
  ASSERT_TRUE(flat.ok());
  EXPECT_FALSE(Lists(flat.Text, ".env")) << flat.Text;
  EXPECT_TRUE(Lists(flat.Text, "notes.txt")) << flat.Text;
  tool::CallResult tree = ls->Execute({}, Args({{"path", home_.root()}, {"recursive", true}}));
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(Lists(tree.Text, ".env")) << tree.Text;
  EXPECT_TRUE(Lists(tree.Text, "notes.txt")) << tree.Text;
  EXPECT_FALSE(ls->Execute({}, Args({{"path", credentials_}})).ok());

  auto glob = NewGlob(home_.work());
  for (const std::string& pattern : {support_ + "/.*", home_.root() + "/**/.env"}) {
    tool::CallResult r = glob->Execute({}, Args({{"pattern", pattern}}));
    EXPECT_FALSE(Lists(r.Text, ".env")) << pattern << ": " << r.Text;
  }
}

TEST_F(StoredKeysTest, GrepOverTheHomeFolderDoesNotReturnTheKey) {
  // Links inside the searched tree, one of them a name ripgrep does not skip as hidden.
  ASSERT_EQ(link(credentials_.c_str(), (Home() + "/copy.txt").c_str()), 0);
  fs::create_directory_symlink(support_, Home() + "/support");
  for (const std::string& rg : {std::string(), std::string("/usr/bin/rg")}) {
    SCOPED_TRACE(rg.empty() ? "native" : "ripgrep");
    if (!rg.empty() && !fs::exists(rg)) continue;
    auto grep = NewGrep(home_.work(), rg);
    for (const std::string& path : {Home(), home_.root(), support_}) {
      tool::CallResult r = grep->Execute({}, Args({{"pattern", "sk-fake"}, {"path", path}}));
      EXPECT_EQ(r.Text.find(kKey), std::string::npos) << path << ": " << r.Text;
    }
    tool::CallResult found = grep->Execute({}, Args({{"pattern", "sk-fake"}, {"path", Home()}}));
    EXPECT_NE(found.Text.find("readme.txt"), std::string::npos) << found.Text;
    EXPECT_FALSE(grep->Execute({}, Args({{"pattern", "sk"}, {"path", credentials_}})).ok());
  }
}

TEST_F(StoredKeysTest, EditingToolsRefuseTheFile) {
  const std::vector<std::string> roots = {home_.root()};
  struct Case {
    const char* name;
    tool::ToolPtr tool;
    json::Value args;
  };
  const Case cases[] = {
      {"write_file", MakeWriteFile(roots, home_.work()),
       {{"path", credentials_}, {"content", "DEEPSEEK_API_KEY=x\n"}}},
      {"edit_file", MakeEditFile(roots, home_.work()),
       {{"path", credentials_}, {"old_string", "sk-fake"}, {"new_string", "x"}}},
      {"notebook_edit", NewNotebookEdit(roots, home_.work()),
       {{"path", credentials_}, {"cell_number", 0}, {"new_source", "x"}}},
  };
  for (const Case& c : cases) {
    tool::CallResult r = c.tool->Execute({}, Args(c.args));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.Err->Text().find("holds the stored API keys"), std::string::npos) << r.Err->Text();
    EXPECT_EQ(r.Text.find(kKey), std::string::npos) << c.name;
  }
  EXPECT_NE(home_.Read("state/.env").find(kKey), std::string::npos);
}

// The name is checked first and opened after: a link to the key file swapped in between is
// refused by what was opened.
TEST_F(StoredKeysTest, ALinkSwappedInAfterTheCheckIsRefused) {
  const std::string x = Home() + "/x.txt";
  home_.Write("home/x.txt", "plain sk-fake\n");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string plain = x + ".plain", link = x + ".link";
    while (!stop) {
      fs::create_symlink(credentials_, link);
      fs::rename(link, x);
      std::ofstream(plain) << "plain sk-fake\n";
      fs::rename(plain, x);
    }
  });
  auto read = MakeReadFile(home_.work());
  auto grep = NewGrep(home_.work(), "");
  auto write = MakeWriteFile({home_.root()}, home_.work());
  const auto* preview = dynamic_cast<const tool::Previewer*>(write.get());
  ASSERT_NE(preview, nullptr);
  int plain_reads = 0;
  for (int i = 0; i < 1000; ++i) {
    tool::CallResult r = read->Execute({}, Args({{"path", x}}));
    ASSERT_EQ(r.Text.find(kKey), std::string::npos) << "read_file, round " << i;
    if (r.ok()) ++plain_reads;
    tool::CallResult g = grep->Execute({}, Args({{"pattern", "sk-fake"}, {"path", x}}));
    ASSERT_EQ(g.Text.find(kKey), std::string::npos) << "grep, round " << i;
    auto change = preview->Preview(Args({{"path", x}, {"content", "new\n"}}));
    ASSERT_TRUE(!change.ok() || change->Diff.find(kKey) == std::string::npos) << "preview " << i;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(plain_reads, 0);
}

}  // namespace
}  // namespace vusk::builtin
