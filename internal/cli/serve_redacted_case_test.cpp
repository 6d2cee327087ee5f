// `vusk serve` started by the lawyer herself in a redacted case's folder (no desktop hands it a
// guard): its turns send the model the case's pseudonyms and masks alone.
#include "internal/cli/serve_program_fixture.h"
#include "tests/support/redacted_case.h"

namespace {

class ServeRedactedCase : public ServeProgram {};

TEST_F(ServeRedactedCase, ATurnInTheCaseSendsNoRawIdentifier) {
  cwd_ = std::string("work/") + vusk::testing::kRedactedCase;
  vusk::testing::MakeRedactedCase(dir_ / cwd_, dir_ / "home/.vusk");
  Start();
  EventReader stream(port_, Cookie());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));
  Script({ToolCall("read_file", R"({"path":"起诉状.txt"})"), Answer("已读。")});
  ASSERT_EQ(Post("/submit", vusk::json::Value{{"input", "林晓燕（身份证号330106198001011234）起诉了谁？"}}.dump())->status, 202);
  ASSERT_TRUE(stream.WaitFor("\"turn_done\"")) << stream.Got();
  const auto reqs = model_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  bool read_back = false;
  for (const auto& req : reqs) {
    for (const char* raw : vusk::testing::kRaw) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw;
    read_back = read_back || req.body.find("330106********1234") != std::string::npos;
  }
  EXPECT_TRUE(read_back) << "the file's text never reached the model";
  EXPECT_EQ(Stop(), 0) << dir_.Read("stderr");
}

}  // namespace
