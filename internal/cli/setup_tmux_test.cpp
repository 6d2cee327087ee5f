// `vusk setup` in a real terminal: a tmux pane of 100 by 30, keys typed with send-keys, the
// provider entries pointed at a model listing on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::cli {
namespace {

using testing::HttpResponse;
using testing::HttpTestServer;
using testing::ShellOutput;
using testing::TmuxPane;

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Mode(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Returns the number as text, ready to compare with a string. The search resumes one character
// after each match, so overlaps count: "aa" occurs twice in "aaa".
std::string Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return std::to_string(n);
}

TEST(SetupInTmux, PicksFamilyAndCustomEndpointWithoutShowingKeys) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  HttpTestServer server;
  // The two paths tell the listings apart: the DeepSeek entries use the server's root as base
  // address, the custom endpoint adds "/compat" to it.
  server.On("GET", "/v1/models",
            HttpResponse::Json(R"({"data":[{"id":"deepseek-v4-flash"},{"id":"deepseek-v4-pro"}]})"));
  server.On("GET", "/compat/v1/models", HttpResponse::Json(R"({"data":[{"id":"local-model"}]})"));

  testing::TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / ".vusk");
  std::filesystem::create_directories(dir.path() / "work");
  const std::string base = server.Url();
  // The "custom" and "anthropic" entries are there to be reported as stale, while both DeepSeek
  // entries point at the local server, so their listing stays on this machine.
  dir.Write("home/.vusk/config.toml",
            "default_model = \"deepseek-flash\"\n"
            "[[providers]]\nname = \"custom\"\nkind = \"openai\"\nbase_url = \"http://stale.example/v1\"\n"
            "model = \"m\"\n"
            "[[providers]]\nname = \"anthropic\"\nkind = \"anthropic\"\nbase_url = \"http://old.example\"\n"
            "model = \"c\"\n"
            "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"" + base + "\"\n"
            "model = \"deepseek-v4-flash\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n"
            "[[providers]]\nname = \"deepseek-pro\"\nkind = \"openai\"\nbase_url = \"" + base + "\"\n"
            "model = \"deepseek-v4-pro\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n");
  ::chmod((home / ".vusk/config.toml").c_str(), 0600);

  // The pane's shell waits for this file, which is created only after logging is attached, so the
  // log holds the program's output from its first byte.
  const std::string go = (dir.path() / "go").string();
  const std::string log = (dir.path() / "pane.log").string();
  // `env -i` keeps keys and language settings of the host out of the run. The final sleep holds
  // the pane open so its screen can still be read after the program ends.
  TmuxPane pane(100, 30,
                "while [ ! -e " + go + " ]; do sleep 0.05; done; cd " + (dir.path() / "work").string() +
                    " && env -i HOME=" + home.string() + " PATH=/usr/bin:/bin TERM=xterm-256color "
                    "LANG=C.UTF-8 " VUSK_BINARY " setup; echo \"exit=$?\"; sleep 60");
  // Records the raw bytes sent to the terminal, including text that is later erased or drawn over.
  pane.Tmux("pipe-pane -o -t t 'cat >> " + log + "'");
  std::ofstream(go).put('\n');

  // Keys are sent once the expected prompt is on screen, so that each answer reaches the question
  // it is meant for.
  auto step = [&](const std::string& wait, const std::string& keys) {
    ASSERT_TRUE(pane.WaitFor(wait)) << "waiting for " << wait << "\n" << pane.Capture();
    pane.SendKeys(keys);
  };
  step("Reconfigure and overwrite? [y/N]:", "y Enter");
  step("Language · 语言", "Enter");  // English comes first
  // Space marks an item and Down moves on, so the first two items are chosen before Enter accepts.
  step("Select providers to enable", "Space Down Space Enter");  // DeepSeek, Custom Model
  // "-l" makes send-keys type the text literally. Enter therefore needs a call of its own; with
  // "-l" it would be typed as a word.
  step("Enter your DeepSeek API key", "-l sk-deep-secret-123");
  pane.SendKeys("Enter");
  step("Select models to enable for DeepSeek", "Space Down Space Enter");
  step("Select add method", "Down Enter");  // Fetch models from URL
  // With "/compat" added, the listing is fetched from /compat/v1/models, which offers one model.
  step("Enter Base URL:", "-l " + base + "/compat");
  pane.SendKeys("Enter");
  step("Enter API Key env var name [CUSTOM_API_KEY]:", "Enter");
  step("Enter API Key:", "-l sk-custom-secret-456");
  pane.SendKeys("Enter");
  step("Select models to enable for custom", "Space Enter");
  // Both keys were already typed earlier in the dialogue, so the last stage offers to keep them
  // and Enter does. The two DeepSeek entries share a variable and lead to a single question.
  step("Re-enter DEEPSEEK_API_KEY? [y/N]:", "Enter");
  step("Re-enter CUSTOM_API_KEY? [y/N]:", "Enter");
  ASSERT_TRUE(pane.WaitFor("exit=0")) << pane.Capture();

  // "-S -" starts the capture at the beginning of the history, so lines that scrolled off the 30
  // rows are included.
  const std::string screen = pane.Tmux("capture-pane -p -S - -t t");
  const std::string bytes = Slurp(log);
  // The screen shows what remained visible, and the log what was ever sent; a key must be in
  // neither.
  for (const std::string& secret : {"sk-deep-secret-123", "sk-custom-secret-456"}) {
    EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
  EXPECT_NE(screen.find("Found 2 models for DeepSeek"), std::string::npos) << screen;
  EXPECT_NE(screen.find("skipping stale \"custom\" entry"), std::string::npos) << screen;
  EXPECT_NE(screen.find("skipping stale \"anthropic\" entry"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Setup complete."), std::string::npos) << screen;

  const auto config = home / ".vusk/config.toml";
  EXPECT_EQ(Mode(config), 0600);
  // The file is read with Python's TOML parser, so its syntax is checked independently of the
  // program's own loader. An entry without "models" is shown by its single "model".
  const std::string read_back = ShellOutput(
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(d[\"default_model\"]); [print(p[\"name\"], p.get(\"models\", [p.get(\"model\")])) "
      "for p in d[\"providers\"]]' " + config.string());
  const std::string slug = "custom-127-0-0-1-" + base.substr(base.rfind(':') + 1);
  EXPECT_EQ(read_back, "deepseek-flash\n"
                       "deepseek-flash ['deepseek-v4-flash']\n"
                       "deepseek-pro ['deepseek-v4-pro']\n" + slug + " ['local-model']\n");

  const auto env = home / ".vusk/.env";
  EXPECT_EQ(Mode(env), 0600);
  const std::string stored = Slurp(env);
  // Two entries use this key, yet it must be stored once.
  EXPECT_EQ(Count(stored, "DEEPSEEK_API_KEY="), "1") << stored;
  EXPECT_NE(stored.find("DEEPSEEK_API_KEY=sk-deep-secret-123"), std::string::npos);
}

// A received case folder whose vusk.toml is a link naming a file not yet there (here one beside
// the folder; it could be ~/.bash_login): `vusk setup --local` reads it as missing, and its save
// once created the file the link names. The save is refused and nothing is created.
TEST(SetupInTmux, ACaseFolderLinkIsNeverWrittenThrough) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / ".vusk");
  std::filesystem::create_directories(dir.path() / "case");
  // A relative link resolves from its own folder, so it names "planted" beside "case". Since stat
  // finds nothing there, no overwrite question appears and the first prompt is the language menu.
  std::filesystem::create_symlink("../planted", dir.path() / "case/vusk.toml");

  TmuxPane pane(100, 30,
                "cd " + (dir.path() / "case").string() + " && env -i HOME=" + home.string() +
                    " PATH=/usr/bin:/bin TERM=xterm-256color LANG=zh_CN.UTF-8 " VUSK_BINARY
                    " setup --local; echo \"exit=$?\"; sleep 60");
  auto step = [&](const std::string& wait, const std::string& keys) {
    ASSERT_TRUE(pane.WaitFor(wait)) << "waiting for " << wait << "\n" << pane.Capture();
    pane.SendKeys(keys);
  };
  step("Language · 语言", "Enter");                    // 中文 comes first
  step("选择要启用的 provider", "Down Space Enter");  // the OpenAI-compatible model
  step("选择添加方式", "Enter");                      // by hand
  step("请输入 Base URL:", "-l http://127.0.0.1:9/v1");
  pane.SendKeys("Enter");
  step("请输入 API Key 环境变量名 [CUSTOM_API_KEY]:", "Enter");
  // No key is given here, so the variable is still empty when the last stage asks for it again
  // below.
  step("请输入 API Key:", "Enter");
  step("请输入模型名称:", "-l qwen");
  pane.SendKeys("Enter");
  step("CUSTOM_API_KEY:", "Enter");
  // Waits for any exit code, so that a wrong one fails in the next check with the screen shown
  // instead of running into the time limit.
  ASSERT_TRUE(pane.WaitFor("exit=")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("exit=1"), std::string::npos) << pane.Capture();
  // symlink_status does not follow links, so anything by that name would be noticed, even a
  // dangling link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "planted")));
  // The link itself must still be there: the refused save neither follows nor replaces it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "case/vusk.toml"));
  EXPECT_NE(pane.Capture().find("is a link; a save does not replace it"), std::string::npos)
      << pane.Capture();
}

TEST(SetupCommand, WithoutATerminalDefaultsThenRefusal) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  // Input from /dev/null makes the run non-interactive, and the error stream is merged so that the
  // refusal is captured too. LANG=C gives English messages.
  const std::string run = "cd " + dir.path().string() + " && env -i HOME=" + (dir.path() / "home").string() +
                          " PATH=/usr/bin:/bin LANG=C " VUSK_BINARY " setup </dev/null 2>&1; echo \"exit=$?\"";
  // Only the home exists beforehand, so this run also has to create the .vusk folder.
  EXPECT_EQ(ShellOutput(run),
            "Wrote ~/.vusk/config.toml\n"
            "Next: set your API key (run `vusk setup` or export DEEPSEEK_API_KEY=...), then run "
            "`vusk run \"your task\"`.\nexit=0\n");
  // The same command again now meets the file from the first run and must refuse it.
  EXPECT_EQ(ShellOutput(run), (dir.path() / "home/.vusk/config.toml").string() +
                                  " already exists; not overwriting\nexit=1\n");
}

// Without a terminal, `setup --local` changes no setting, and a project file holds only what
// differs from the user file: none is created, and the program says so instead of "Wrote".
TEST(SetupCommand, WithoutATerminalALocalFileWithNothingToHoldIsNotClaimedWritten) {
  // Covers runs with and without a user file, because the outcome must not depend on whether there
  // is one to compare with.
  struct Case {
    const char* lang;
    bool user_file;
    std::string want;
  } cases[] = {
      {"C", true,
       "Nothing written to vusk.toml: a project file holds only what differs from the user configuration, and nothing "
       "does\n"},
      {"C", false,
       "Nothing written to vusk.toml: a project file holds only what differs from the user configuration, and nothing "
       "does\n"},
      {"zh_CN.UTF-8", true, "未写入 vusk.toml：项目配置只记录与用户配置不同的设置，目前没有不同之处\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".vusk");
    // A setting in the user file must not be copied into the project file.
    if (c.user_file) std::ofstream(home / ".vusk/config.toml") << "[sandbox]\nbash = \"off\"\n";
    const std::string out = ShellOutput("cd " + dir.path().string() + " && env -i HOME=" + home.string() +
                                        " PATH=/usr/bin:/bin LANG=" + c.lang + " " VUSK_BINARY
                                        " setup --local </dev/null 2>&1; echo \"exit=$?\"");
    // Only the start is compared, because the hint on what to do next follows in either case.
    EXPECT_TRUE(out.starts_with(c.want)) << c.lang << " " << c.user_file << "\n" << out;
    // Having nothing to write counts as success.
    EXPECT_TRUE(out.ends_with("exit=0\n")) << out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "vusk.toml"))) << out;
  }
}

}  // namespace
}  // namespace vusk::cli
