// The chat screen's model on a real controller (the assembly's, against a scripted endpoint on
// 127.0.0.1), for what the terminal cannot provoke: a start the controller refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/boot/assembly.h"
#include "internal/chat/chat_tui.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;

// Occupies the controller with a turn sent directly through it, then has the screen start its own;
// the refusal must leave the draft in the composer and one notice in the transcript.
TEST(ChatFlow, ARefusedStartPutsTheMessageBackInTheComposer) {
  testing::TempDir dir;
  testing::HttpTestServer model;
  testing::StreamedResponse held = fake::SseReply({fake::ChatContent("late"), std::string(fake::kDone)});
  // The first turn has to be still running when the screen tries to start, so its reply is held
  // back for 30 seconds.
  held.stall_before = std::chrono::seconds(30);
  model.On("POST", "/chat/completions", held);
  fs::create_directories(dir.path() / "home/.vusk");
  fs::create_directories(dir.path() / "work/.git");
  dir.Write("home/.vusk/config.toml", "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                                      "base_url = \"" + model.Url() + "\"\nmodel = \"m\"\n");
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const fs::path saved_cwd = fs::current_path();
  // HOME and the working directory belong to the whole process; both are switched before
  // boot::Build runs and put back at the end.
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  fs::current_path(dir.path() / "work");

  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  boot::Options options;
  options.Sink = std::make_shared<eventSink>(queue, nullptr);
  auto built = boot::Build(Context::Background(), std::move(options));
  ASSERT_TRUE(built.ok()) << built.error().Text();
  std::shared_ptr<control::Controller> c = *built;
  chatTUI m(c, "", queue, 100);
  m.Update(windowSizeMsg{100, 30});
  // A turn the screen did not start holds the controller.
  ASSERT_TRUE(c->SendWithRaw("someone else's turn", "someone else's turn"));
  // Counted after the resize and the direct send, so the one extra entry expected below comes from
  // the refused start alone.
  const size_t before = m.transcript.size();
  m.startTurnWithRaw("the motion draft", "the motion draft", "the motion draft", "the motion draft");
  EXPECT_EQ(m.input.Value(), "the motion draft");
  ASSERT_EQ(m.transcript.size(), before + 1);
  EXPECT_NE(m.transcript.back().find("not sent"), std::string::npos) << m.transcript.back();
  for (const std::string& e : m.transcript) EXPECT_EQ(e.find("› the motion draft"), std::string::npos) << e;
  // Left true, this flag would send Esc during a running turn to unsendPending() instead of
  // ctrl->Cancel().
  EXPECT_FALSE(m.bubblePending);

  // Cancelling first keeps the teardown from depending on the 30-second stall.
  c->Cancel();
  queue->Close();
  c->Close();
  fs::current_path(saved_cwd);
  setenv("HOME", saved_home.c_str(), 1);
}

// Ten megabytes pasted at once: one label in the composer, the text kept whole behind it.
TEST(ChatFlow, ATenMegabytePasteFoldsIntoOneLabel) {
  auto queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI m(nullptr, "", queue, 100);
  m.Update(windowSizeMsg{100, 30});
  std::string big;
  // Each line is 30 bytes, so the loop stops after 349,526 lines at 10,485,780 bytes, 20 past the
  // threshold.
  big.reserve(10u << 20);
  while (big.size() < (10u << 20)) big += "第一条 合同条款 clause\n";
  m.Update(pasteMsg{big});
  ASSERT_EQ(m.pastedBlocks.size(), 1u);
  EXPECT_EQ(m.pastedBlocks[0].text, big);
  // The composer holds just the label and a space; submit() swaps the text back in through
  // expandPastedBlocks().
  EXPECT_EQ(m.input.Value(), m.pastedBlocks[0].label + " ");
  EXPECT_EQ(m.pastedBlocks[0].label.rfind("[Pasted text #1 · ", 0), 0u) << m.pastedBlocks[0].label;
  queue->Close();
}

}  // namespace
}  // namespace vusk::chat
