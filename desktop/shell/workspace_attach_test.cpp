// Dropped files and exports through a real App with scripted dialogs.
#include <sys/stat.h>

#include "desktop/core/dialogs.h"
#include "desktop/shell/panels_test_support.h"
#include "desktop/shell/workspace_attach.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Gives the app scripted dialogs and a folder next to the workspace for files that count as
// outside it.
class AttachTest : public PanelsFixture {
 protected:
  void SetUp() override {
    PanelsFixture::SetUp();
    app_->setDialogs(&dialogs_);
    outside_ = MakeFolder("downloads");
  }
  void TearDown() override {
    // The app belongs to the base fixture and outlives dialogs_, so its pointer is cleared before
    // the base is torn down.
    app_->setDialogs(nullptr);
    PanelsFixture::TearDown();
  }
  std::string Outside(const std::string& name, const std::string& content) {
    const std::string p = outside_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Grants nothing itself; a test for an outside path calls Grant first when the drop is meant to
  // be allowed.
  Result<json::Value> Drop(const std::string& path) { return AppCall("AttachDropped", json::Value::array({path})); }
  ScriptedDialogs dialogs_;
  std::string outside_;
};

TEST_F(AttachTest, ExportsGoOnlyToAPathTheSaveDialogReturnedAndOnlyOnce) {
  const std::string chosen = outside_ + "/notes";
  dialogs_.Answer(chosen);
  auto picked = AppCall("PickExportFile", json::Value::array({"", "text/markdown"}));
  ASSERT_TRUE(picked.ok());
  // The blank proposal becomes "vusk-session.md", whose ".md" is added to the typed "notes".
  EXPECT_EQ(*picked, chosen + ".md");
  ASSERT_EQ(dialogs_.asked().size(), 1u);
  EXPECT_EQ(dialogs_.asked()[0].message, "vusk-session.md");
  EXPECT_EQ(dialogs_.asked()[0].filter, "Markdown (*.md)");

  // A path the page names itself, and the chosen one a second time, are refused.
  const std::string bashrc = Outside(".bashrc", "original");
  EXPECT_FALSE(AppCall("SaveExportFile", json::Value::array({bashrc, "rm -rf ~", false})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(bashrc), "original");
  // Fails in decoding, before the grant is taken; the successful save on the next line depends on
  // that.
  EXPECT_FALSE(AppCall("SaveExportFile", json::Value::array({chosen + ".md", "!!", true})).ok());  // bad base64
  ASSERT_TRUE(AppCall("SaveExportFile", json::Value::array({chosen + ".md", "IyDmoYjku7YK", true})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(chosen + ".md"), "# 案件\n");
  // The grant went with the first save, and the check below shows that the refused call left the
  // content alone.
  EXPECT_FALSE(AppCall("SaveExportFile", json::Value::array({chosen + ".md", "again", false})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(chosen + ".md"), "# 案件\n");
  // The same name typed again: the dialog asked about "notes", the write would replace notes.md.
  dialogs_.Answer(chosen);
  auto again = AppCall("PickExportFile", json::Value::array({"", "text/markdown"}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "已有同名文件「notes.md」，请重新选择保存位置或文件名");
  // The refused pick returned before granting, so this path has no grant left from either dialog.
  EXPECT_FALSE(AppCall("SaveExportFile", json::Value::array({chosen + ".md", "replaced", false})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(chosen + ".md"), "# 案件\n");

  // A link at the chosen path is replaced, not written through.
  const std::string target = Outside("target", "kept");
  fs::create_symlink(target, outside_ + "/link.pdf");
  dialogs_.Answer(outside_ + "/link.pdf");
  // The chosen name has its own extension, so nothing is appended and the same-name check does not
  // run; that is how a pick of an existing link succeeds. The proposal loses its folders, and the
  // unknown MIME type leaves the filter to the lower-cased extension.
  ASSERT_TRUE(AppCall("PickExportFile", json::Value::array({"a/b/report.DOCX", "application/x-odd"})).ok());
  EXPECT_EQ(dialogs_.asked()[2].message, "report.DOCX");
  EXPECT_EQ(dialogs_.asked()[2].filter, "DOCX 文件 (*.docx)");
  ASSERT_TRUE(AppCall("SaveExportFile", json::Value::array({outside_ + "/link.pdf", "%PDF", false})).ok());
  // The rename put a new file in the link's place, so the old target keeps its content and the new
  // file has the private mode.
  EXPECT_EQ(vusk::testing::ReadFile(target), "kept");
  EXPECT_FALSE(fs::is_symlink(outside_ + "/link.pdf"));
  struct stat st {};
  ASSERT_EQ(::stat((outside_ + "/link.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dialogs_.Answer("");  // cancelled
  EXPECT_EQ(*AppCall("PickExportFile", json::Value::array({"x.json", "application/json"})), "");
}

TEST_F(AttachTest, DropsFromOutsideNeedTheWindowsDropEvent) {
  const std::string passwd = "/etc/passwd";
  auto refused = Drop(passwd);
  ASSERT_FALSE(refused.ok());
  // The refusal comes before any copying, so not even the attachments folder was made.
  EXPECT_FALSE(fs::exists(root_ + "/.vusk/attachments"));
  // Refused by the leading slash test, before grants are looked at.
  EXPECT_FALSE(Drop("relative.txt").ok());

  const std::string brief = Outside("起诉状.txt", "诉讼请求");
  // Plays the part of the window layer, which grants a path when its drop event arrives.
  windowDroppedPaths().Grant(brief);
  auto saved = Drop(brief);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ((*saved)["kind"], "attachment");
  EXPECT_EQ(vusk::testing::ReadFile(root_ + "/" + (*saved)["path"].get<std::string>()), "诉讼请求");
  EXPECT_FALSE(Drop(brief).ok());  // a drop is taken once

  windowDroppedPaths().Grant(outside_);
  // The grant lets the folder past the permission check; the message shows that attachDropped
  // refused it for being a folder.
  EXPECT_EQ(Drop(outside_).error().Text(), "can only attach files from outside the workspace");
  fs::create_symlink(passwd, outside_ + "/innocent.txt");
  windowDroppedPaths().Grant(outside_ + "/innocent.txt");
  // A grant covers the link's own path and does not open the way to the file it points to.
  EXPECT_FALSE(Drop(outside_ + "/innocent.txt").ok());
}

TEST_F(AttachTest, WorkspaceItemsAreReferencedInPlaceAndImagesCopied) {
  Put("证据/合同.pdf", "%PDF");
  auto file = Drop(root_ + "/证据/合同.pdf");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // Needs no grant, being inside the workspace. Comparing the whole record also shows that a file
  // carries no isDir key.
  EXPECT_EQ(*file, (json::Value{{"kind", "workspace"}, {"path", "证据/合同.pdf"}}));
  auto folder = Drop(root_ + "/证据");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ((*folder)["isDir"], true);

  // The length is given because the bytes contain zeros, at which a plain C string would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  Put("scan.png", png);
  auto image = Drop(root_ + "/scan.png");
  ASSERT_TRUE(image.ok()) << image.error().Text();
  // An image is copied even from inside the workspace, where another file would be referenced.
  EXPECT_EQ((*image)["kind"], "attachment");
  EXPECT_EQ((*image)["previewUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  // A link inside the workspace is no way out of it.
  fs::create_symlink("/etc/passwd", root_ + "/passwd.txt");
  // The link lies in the workspace but is not a regular file itself, so it cannot be referenced in
  // place.
  EXPECT_FALSE(Drop(root_ + "/passwd.txt").ok());
}

}  // namespace
}  // namespace vusk::desktop
