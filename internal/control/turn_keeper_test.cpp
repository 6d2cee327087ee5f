// A turn the user saw is kept: the question is on disk before the model answers, a stopped or
// failed answer stays with the mark that it was cut, and the draft a killed writer left beside
// the session file is folded in by the next controller that takes the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/control/control_test_util.h"
#include "internal/sessionfile/draft.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// Streams `text`, then holds the stream open until the turn is stopped.
class HangingProvider : public provider::Provider {
 public:
  explicit HangingProvider(std::string text) : text_(std::move(text)) {}
  std::string Name() const override { return "hanging"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request&) override {
    return provider::ChunkStream::Start(ctx, [text = text_](const Context& ctx, provider::ChunkSink& sink) -> Status {
      if (!sink.Send(Text(text))) return Ok();
      while (!ctx.WaitFor(std::chrono::milliseconds(20))) {
      }
      return ctx.Err().value_or(Error::New("context canceled"));
    });
  }

 private:
  std::string text_;
};

// The roles and the first characters of a conversation without its system message.
std::vector<std::string> Shape(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleSystem) continue;
    out.push_back(std::string(m.Role) + ":" + (agent::IsAnswerCut(m.Content) ? "<cut>" : m.Content));
  }
  return out;
}

std::vector<provider::Message> OnDisk(const std::string& path) {
  auto s = sessionfile::LoadSession(path);
  return s.ok() ? (*s)->Snapshot() : std::vector<provider::Message>{};
}

TEST(ControlTurnKeeper, AStoppedTurnKeepsTheQuestionAndTheShownTextMarkedAsCut) {
  Harness h({});
  h.model = std::make_shared<HangingProvider>("判决书第一段");
  h.Start();
  ASSERT_TRUE(h.c->Submit("请概括判决"));
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::Text, 1));
  // The model is answering: the question is in the file already, the draft beside it.
  EXPECT_EQ(Shape(OnDisk(h.session_path)), (std::vector<std::string>{"user:请概括判决"}));
  const std::string draft = store::SessionDraft(h.session_path);
  EXPECT_TRUE(fs::exists(draft));
  ASSERT_TRUE(Eventually([&] {
    auto d = sessionfile::ReadDraft(h.session_path);
    return d.ok() && *d && (*d)->text == "判决书第一段";
  }));
  h.c->Cancel();
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  const std::vector<std::string> kept = {"user:请概括判决", "assistant:判决书第一段", "user:<cut>"};
  EXPECT_EQ(Shape(h.c->History()), kept);
  EXPECT_TRUE(Eventually([&] { return Shape(OnDisk(h.session_path)) == kept; }));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(draft); }));
}

TEST(ControlTurnKeeper, AFailedRequestKeepsWhatItShowedAndNothingElse) {
  const provider::Chunk refused{.Type = provider::ChunkError, .Err = Error::New("HTTP 500: upstream failed")};
  struct Case {
    const char* name;
    agent::testpeer::Reply reply;
    std::vector<std::string> want;
  } cases[] = {
      {"text, then the failure", {Text("已检索到两条"), refused}, {"user:检索判例", "assistant:已检索到两条", "user:<cut>"}},
      {"the failure before any text", {refused}, {"user:检索判例"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({c.reply});
    h.Start();
    ASSERT_TRUE(h.c->Submit("检索判例"));
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    EXPECT_EQ(Shape(h.c->History()), c.want);
    EXPECT_TRUE(Eventually([&] { return Shape(OnDisk(h.session_path)) == c.want; }));
    EXPECT_FALSE(fs::exists(store::SessionDraft(h.session_path)));
  }
}

TEST(ControlTurnKeeper, ALeftDraftIsFoldedInByTheNextControllerOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(sessionfile::Draft&)> edit;  // of a draft that follows the saved file
    std::string raw;                                // written instead, when set
    std::vector<std::string> want_added;
    bool draft_stays;
  } cases[] = {
      {"the answer shown so far", [](sessionfile::Draft& d) { d.text = "原告诉称"; }, "",
       {"assistant:原告诉称", "user:<cut>"}, false},
      {"killed before any text", nullptr, "", {"user:<cut>"}, false},
      {"saved past it", [](sessionfile::Draft& d) { d.messages -= 1; d.text = "旧的"; }, "", {}, false},
      {"another state of the file", [](sessionfile::Draft& d) { d.last_sha256 = std::string(64, '0'); }, "", {}, true},
      {"damaged", nullptr, "{\"messages\": 3, \"text\"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({{Text("好的")}});
    h.Start();
    ASSERT_TRUE(h.c->Submit("起草答辩状"));
    ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
    const std::string old = h.session_path;
    ASSERT_TRUE(h.c->NewSession().ok());
    const std::vector<provider::Message> saved = OnDisk(old);
    ASSERT_FALSE(saved.empty());
    sessionfile::Draft d = sessionfile::DraftAfter(saved);
    if (c.edit) c.edit(d);
    if (c.raw.empty()) {
      ASSERT_TRUE(sessionfile::WriteDraft(old, d).ok());
    } else {
      std::ofstream(store::SessionDraft(old)) << c.raw;
    }

    auto loaded = sessionfile::LoadSession(old);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(h.c->Resume(*loaded, old).ok());
    std::vector<std::string> want = Shape(saved);
    want.insert(want.end(), c.want_added.begin(), c.want_added.end());
    EXPECT_EQ(Shape(h.c->History()), want);
    EXPECT_EQ(Shape(OnDisk(old)), want);
    EXPECT_EQ(fs::exists(store::SessionDraft(old)), c.draft_stays);
  }
}

}  // namespace
}  // namespace vusk::control
