// Paths the model may name that are not regular files: a FIFO (an open would block forever), a
// device. Every file tool and every preview fails at once with a plain error.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/fileutil/read.h"
#include "internal/tool/builtin/delete_range.h"
#include "internal/tool/builtin/delete_symbol.h"
#include "internal/tool/builtin/edit_file.h"
#include "internal/tool/builtin/edit_file_test_fixture.h"
#include "internal/tool/builtin/notebook_edit.h"
#include "internal/tool/builtin/read_file.h"
#include "internal/tool/builtin/write_file.h"

namespace vusk::builtin {
namespace {

class HostilePathsTest : public FileToolFixture {};

TEST_F(HostilePathsTest, FifosFailAtOnceInEveryToolAndPreview) {
  // Three suffixes, so that the symbol and notebook tools get a name of the kind they work on and
  // cannot fail merely over the extension. ASSERT is used because without the FIFO a tool might
  // fail for another reason, or write_file might simply create the file.
  for (const char* name : {"fifo.txt", "fifo.go", "fifo.ipynb"}) {
    ASSERT_EQ(::mkfifo(P(name).c_str(), 0600), 0) << name;
  }
  struct Case {
    tool::ToolPtr tool;
    json::Value args;
  } cases[] = {
      {MakeReadFile(root_), {{"path", "fifo.txt"}}},
      {MakeWriteFile(Roots(), root_), {{"path", "fifo.txt"}, {"content", "x"}}},
      {MakeEditFile(Roots(), root_), {{"path", "fifo.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
      {MakeDeleteRange(Roots(), root_),
       {{"path", "fifo.txt"}, {"start_anchor", "a"}, {"end_anchor", "b"}}},
      {NewDeleteSymbol(Roots(), root_), {{"path", "fifo.go"}, {"name", "A"}}},
      {NewNotebookEdit(Roots(), root_), {{"path", "fifo.ipynb"}, {"cell_number", 0}, {"new_source", "x"}}},
  };
  for (const Case& c : cases) {
    const std::string args = c.args.dump();
    // Not every tool has to offer a preview; one that does not goes straight to Execute.
    if (auto* p = dynamic_cast<const tool::Previewer*>(c.tool.get())) {
      auto change = p->Preview(args);
      EXPECT_FALSE(change.ok()) << c.tool->Name() << " preview";
    }
    // A tool that opened the FIFO in blocking mode would hang the test here instead of failing an
    // expectation.
    tool::CallResult r = c.tool->Execute({}, args);
    EXPECT_FALSE(r.ok()) << c.tool->Name();
    // Runs again with the fixture's Tracked() as first argument, so that the calls with and
    // without it both have to refuse the path.
    tool::CallResult tracked = c.tool->Execute(Tracked(), args);
    EXPECT_FALSE(tracked.ok()) << c.tool->Name() << " tracked";
  }
}

TEST_F(HostilePathsTest, WholeFileReadsStopAtTheirCap) {
  // Sparse: past the cap on paper, nothing on disk.
  const std::string path = Write("huge.txt", "");
  // One byte over the cap is the smallest size that must be refused, which also catches a
  // comparison that is off by one.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fileutil::kMaxWholeFileBytes) + 1), 0);
  // Built from the constant, so the test still holds when the cap is changed.
  const std::string want = "larger than " + std::to_string(fileutil::kMaxWholeFileBytes) + " bytes";
  struct Case {
    tool::ToolPtr tool;
    json::Value args;
  } cases[] = {
      {MakeWriteFile(Roots(), root_), {{"path", "huge.txt"}, {"content", "x"}}},
      {MakeEditFile(Roots(), root_), {{"path", "huge.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
  };
  for (const Case& c : cases) {
    // Only the preview is tried here, so a tool without one must fail the test rather than be
    // passed over.
    auto* p = dynamic_cast<const tool::Previewer*>(c.tool.get());
    ASSERT_NE(p, nullptr) << c.tool->Name();
    auto change = p->Preview(c.args.dump());
    ASSERT_FALSE(change.ok()) << c.tool->Name();
    // The text is checked because an edit of this file could also fail for not finding old_string,
    // which would say nothing about the cap.
    EXPECT_NE(change.error().Text().find(want), std::string::npos) << change.error().Text();
  }
}

TEST_F(HostilePathsTest, ReadFileRefusesADeviceWithAPlainMessage) {
  // Reading /dev/zero never reaches an end, so the refusal has to come from the file's type and
  // not from its content.
  tool::CallResult r = MakeReadFile(root_)->Execute({}, Args({{"path", "/dev/zero"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("is a character device, not a regular file"), std::string::npos)
      << r.Err->Text();
}

// "ws/link/../f" spelled absolute: the kernel would take ".." from the link's target, the
// confinement takes the path as cleaned. Every tool must read the file it then writes.
TEST_F(HostilePathsTest, ALinkThenDotDotNamesOneFileForReadingAndWriting) {
  // Lies outside the workspace, so a path that is resolved through the link leaves the tools'
  // root.
  testing::TempDir outside;
  std::filesystem::create_directories(outside.path() / "a" / "b");
  // Both candidates are named "victim" and differ in content, so the text a tool finds shows which
  // file it read.
  const std::string outside_victim = (outside.path() / "a" / "victim").string();
  std::ofstream(outside_victim) << "outside\n";
  std::filesystem::create_directory_symlink(outside.path() / "a" / "b", P("sub"));
  Write("victim", "inside\n");
  // Through the link the kernel arrives at a/victim in the outside folder; cleaned as text, the
  // path is "victim" in the workspace.
  const std::string path = P("sub/../victim");
  // The first two look for "outside" and must fail, since the workspace file does not hold that
  // word. The last finds "inside" and must succeed. It comes last because it changes the file.
  struct Case {
    tool::ToolPtr tool;
    json::Value args;
    bool ok;
  } cases[] = {
      {MakeEditFile(Roots(), root_),
       {{"path", path}, {"old_string", "outside"}, {"new_string", "EDITED"}}, false},
      {MakeDeleteRange(Roots(), root_),
       {{"path", path}, {"start_anchor", "outside"}, {"end_anchor", "outside"}}, false},
      {MakeEditFile(Roots(), root_),
       {{"path", path}, {"old_string", "inside"}, {"new_string", "edited"}}, true},
  };
  for (const Case& c : cases) {
    tool::CallResult r = c.tool->Execute({}, Args(c.args));
    EXPECT_EQ(r.ok(), c.ok) << c.tool->Name() << ": " << (r.ok() ? r.Text : r.Err->Text());
  }
  // Shows that the write went to the same file as the read.
  EXPECT_EQ(Read("victim"), "edited\n");
  tool::CallResult read = MakeReadFile(root_)->Execute({}, Args({{"path", path}}));
  ASSERT_TRUE(read.ok());
  EXPECT_NE(read.Text.find("edited"), std::string::npos) << read.Text;
  // The file behind the link must be left as it was, even though the path passes through that
  // link.
  EXPECT_EQ(testing::ReadFile(outside_victim), "outside\n");
}

}  // namespace
}  // namespace vusk::builtin
