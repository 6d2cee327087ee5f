// The workspace file methods of a real App: listings, previews, the media route behind them, and
// opening or revealing through scripted xdg-open and gdbus programs.
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/shell/panels_test_support.h"
#include "desktop/shell/workspace_files.h"
#include "desktop/shell/workspace_media.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps a folder outside the workspace with a key file and a picture in it, so a test can tell a
// refusal from a real read. Names and Read call the App's methods by name as the page does, and
// Media replays a returned URL through the media route.
class WorkspaceFilesTest : public PanelsFixture {
 protected:
  void SetUp() override {
    PanelsFixture::SetUp();
    outside_ = MakeFolder("elsewhere");
    std::ofstream(outside_ + "/id_rsa") << "SECRET KEY";
    std::ofstream(outside_ + "/photo.png") << "\x89PNG\r\n\x1a\nSECRET";
  }
  // Appends "/" to folder names, so one comparison checks both kind and order. EXPECT is used
  // because the fatal ASSERT forms only compile in functions that return void.
  std::vector<std::string> Names(const std::string& rel) {
    auto list = AppCall("ListDir", json::Value::array({rel}));
    EXPECT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
    return names;
  }
  json::Value Read(const std::string& path) {
    auto r = AppCall("ReadFile", json::Value::array({path}));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : json::Value();
  }
  // Builds the middleware anew on each call, yet a token handed out by Read still resolves because
  // the store is fetched from the same App. A request the middleware passes on ends in the 404 of
  // next.
  AssetResponse Media(const std::string& url, const std::string& method = "GET") {
    AssetHandler next = [](const AssetRequest&) { return NotFound(); };
    AssetHandler serve = workspaceMediaMiddleware([this] { return app_->ensureMediaTokenStore(); }, "")(next);
    return serve(AssetRequest{.method = method, .path = url});
  }
  std::string outside_;
};

TEST_F(WorkspaceFilesTest, ListDirShowsFoldersThenFilesWithoutHiddenBuildOrLinkedEntries) {
  Put("b.txt", "b");
  Put("A.md", "a");
  Put("合同/草稿.md", "x");
  Put("sub/node_modules/m.js", "");
  Put("sub/keep.txt", "");
  Put(".git/HEAD", "");
  Put("desktop/build/out.o", "");
  Put("desktop/src/main.cpp", "");
  Put("Zeta/x", "");
  fs::create_directory_symlink(outside_, root_ + "/linked_dir");
  fs::create_symlink(outside_ + "/id_rsa", root_ + "/linked_file");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);

  // Lower-cased order puts Zeta after sub, where plain byte order would put it before desktop. 合同
  // comes last because its UTF-8 bytes lie above ASCII. The fifo is absent since it is neither a
  // folder nor a regular file.
  EXPECT_EQ(Names(""), (std::vector<std::string>{"desktop/", "sub/", "Zeta/", "合同/", "A.md", "b.txt"}));
  EXPECT_EQ(Names("sub"), (std::vector<std::string>{"keep.txt"}));
  // Build folders are matched through relative requests only.
  EXPECT_EQ(Names("desktop"), (std::vector<std::string>{"src/"}));
  EXPECT_EQ(Names("desktop/"), (std::vector<std::string>{"src/"}));
  EXPECT_EQ(Names(root_ + "/desktop"), (std::vector<std::string>{"build/", "src/"}));
  // Out of the workspace, through a link, or not a folder: nothing.
  for (const std::string& rel : {std::string("../elsewhere"), outside_, std::string("linked_dir"),
                                 std::string("b.txt"), std::string("missing")}) {
    // Names also expects the call itself to succeed, so a refused folder has to look like an empty
    // one, not like an error.
    EXPECT_TRUE(Names(rel).empty()) << rel;
  }
}

TEST_F(WorkspaceFilesTest, ReadFileCutsLongTextAtACharacterAndDecodesMarkedText) {
  // 99999 characters of 3 bytes make 299997, and the three letters bring the file to exactly
  // 300000.
  std::string long_text;
  while (long_text.size() < 300000 - 3) long_text += "合";  // 3 bytes: the cut falls inside one
  long_text += "abc";
  ASSERT_EQ(long_text.size(), 300000u);
  Put("long.md", long_text);
  json::Value p = Read("long.md");
  EXPECT_EQ(p["path"], "long.md");
  EXPECT_TRUE(p["truncated"].get<bool>());
  EXPECT_EQ(p["size"], 300000);
  const std::string body = p["body"].get<std::string>();
  EXPECT_LE(body.size(), kMaxPreviewBytes);
  // The limit 262144 is 3 * 87381 + 1, so a cut there leaves one stray byte of a character.
  // Dropping it gives 262143 bytes; losing a whole character more would give 262140 and fail this
  // bound.
  EXPECT_GT(body.size(), kMaxPreviewBytes - 3);
  EXPECT_TRUE(IsValidUtf8(body));

  Put("u16.txt", std::string("\xFF\xFE\x08\x54\x0C\x54", 6));  // 合同
  EXPECT_EQ(Read("u16.txt")["body"], "合同");
  // The length is passed explicitly because the text holds zero bytes, where a plain C string
  // would end. Without a byte order mark the text is expected to count as binary.
  Put("u16-bare.txt", std::string("N\0o\0 \0m\0a\0r\0k\0", 14));
  EXPECT_TRUE(Read("u16-bare.txt")["binary"].get<bool>());
  Put("gbk.txt", "\xBA\xCF\xCD\xAC\xCC\xF5\xBF\xEE\xB5\xDA\xD2\xBB\xCC\xF5");  // 合同条款第一条
  EXPECT_EQ(Read("gbk.txt")["body"], "合同条款第一条");
  Put("short.md", "短文");
  json::Value s = Read("short.md");
  EXPECT_EQ(s["body"], "短文");
  EXPECT_FALSE(s["truncated"].get<bool>());
}

// Opening a fifo for reading normally waits for a writer, and /dev/zero never ends, so a wrong
// open or read here could show up as a hang instead of a failed check.
TEST_F(WorkspaceFilesTest, ReadFileRefusesWhatIsNotAPlainFileBeneathTheRoot) {
  fs::create_symlink(outside_ + "/id_rsa", root_ + "/key.txt");
  fs::create_directory_symlink(outside_, root_ + "/out");
  fs::create_symlink("/dev/zero", root_ + "/zero.txt");
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  struct Case {
    std::string path, err;
  };
  // An empty err means that some error must be present but its text is not fixed; the three links
  // use this.
  const std::vector<Case> cases = {
      {"../elsewhere/id_rsa", "invalid path"},
      {outside_ + "/id_rsa", "invalid path"},
      {"", "invalid path"},
      {".", "path is a directory"},
      {root_, "path is a directory"},
      {"pipe.txt", "path is not a regular file"},
      {"key.txt", ""},
      {"out/id_rsa", ""},
      {"zero.txt", ""},
  };
  for (const Case& c : cases) {
    json::Value p = Read(c.path);
    // The record repeats the path exactly as it was asked for, even when the read is refused.
    EXPECT_EQ(p["path"], c.path);
    EXPECT_EQ(p["body"], "") << c.path;
    ASSERT_TRUE(p.contains("err")) << c.path;
    if (!c.err.empty()) {
      EXPECT_EQ(p["err"], c.err) << c.path;
    }
  }
}

TEST_F(WorkspaceFilesTest, ImagesGoThroughTheMediaRouteWhichOpensThemBeneathTheRoot) {
  Put("scan.png", "\x89PNG\r\n\x1a\nPIXELS");
  Put("report.PDF", "%PDF-1.4");
  json::Value png = Read("scan.png");
  EXPECT_EQ(png["kind"], "image");
  EXPECT_EQ(png["mime"], "image/png");
  EXPECT_EQ(png["body"], "");
  const std::string url = png["url"].get<std::string>();
  ASSERT_EQ(url.rfind(kWorkspaceMediaPrefix, 0), 0u);
  EXPECT_EQ(Read("report.PDF")["kind"], "pdf");

  AssetResponse ok = Media(url);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Disposition"), "inline; filename=scan.png");

  // The file is swapped for a link out of the workspace after the token was given.
  fs::remove(root_ + "/scan.png");
  fs::create_symlink(outside_ + "/photo.png", root_ + "/scan.png");
  // The same URL gave 200 before the swap, so this 404 shows that the path is opened again for
  // each request and a valid token alone is not enough.
  EXPECT_EQ(Media(url).status, 404);
  // A link is never given a token at all.
  fs::create_symlink(outside_ + "/photo.png", root_ + "/alias.png");
  json::Value alias = Read("alias.png");
  EXPECT_FALSE(alias.contains("url"));
  EXPECT_TRUE(alias.contains("err"));
}

// An SVG can carry script, here in onload, so it must not be shown inline like the PNG. The file
// name in the header is the last path element only, without the folder 图. HEAD is enough because
// only status and headers are checked.
TEST_F(WorkspaceFilesTest, SVGPreviewIsAnAttachmentUnderASandboxPolicy) {
  Put("图/plan.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>");
  json::Value svg = Read("图/plan.svg");
  EXPECT_EQ(svg["mime"], "image/svg+xml");
  AssetResponse head = Media(svg["url"].get<std::string>(), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(head.Header("Content-Disposition"), "attachment; filename=plan.svg");
  EXPECT_EQ(head.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(WorkspaceFilesTest, OpenAndRevealHandOnlyWorkspaceFilesToTheDesktop) {
  const std::string log = BinDir() + "/calls";
  // Both scripts append to one log, which therefore shows which programs ran and with what
  // arguments.
  FakeProgram("xdg-open", "echo \"xdg-open $*\" >> " + log);
  FakeProgram("gdbus", "echo \"gdbus $*\" >> " + log + "; exit 1");  // no file manager on the bus
  Put("合同/草稿.md", "x");
  fs::create_symlink(outside_ + "/id_rsa", root_ + "/key.txt");

  for (const std::string& bad : {std::string(""), std::string("key.txt"), std::string("../elsewhere/id_rsa"),
                                 outside_ + "/id_rsa", std::string("missing.md")}) {
    auto opened = AppCall("OpenWorkspacePath", json::Value::array({bad}));
    ASSERT_FALSE(opened.ok()) << bad;
    EXPECT_EQ(opened.error().Text(), "invalid argument") << bad;
    EXPECT_FALSE(AppCall("RevealWorkspacePath", json::Value::array({bad})).ok()) << bad;
  }
  ASSERT_TRUE(AppCall("OpenWorkspacePath", json::Value::array({"合同/草稿.md"})).ok());
  // The call reports only a failure to start, so the script may still be running when it returns;
  // the log has to be awaited.
  EXPECT_EQ(AwaitLine(log, "xdg-open"), "xdg-open " + root_ + "/合同/草稿.md\n");
  // Without this, the next wait for an xdg-open line would be satisfied by the one already logged.
  fs::remove(log);

  ASSERT_TRUE(AppCall("RevealWorkspacePath", json::Value::array({"合同/草稿.md"})).ok());
  // The file manager is asked first; opening the folder is what is left when it does not answer.
  const std::string calls = AwaitLine(log, "xdg-open");
  EXPECT_NE(calls.find("org.freedesktop.FileManager1.ShowItems ['file://"), std::string::npos) << calls;
  // The file URI carries the UTF-8 bytes percent-encoded, so 合 becomes %E5%90%88, while the slash
  // between folder and file stays as it is.
  EXPECT_NE(calls.find("%E5%90%88%E5%90%8C/%E8%8D%89%E7%A8%BF.md']"), std::string::npos) << calls;
  EXPECT_NE(calls.find("xdg-open " + root_ + "/合同\n"), std::string::npos) << calls;
}

TEST_F(WorkspaceFilesTest, WithoutAnActiveTabNothingIsReached) {
  {
    // Only the active ID is cleared, the tab itself stays. The block releases the lock before the
    // calls below look up the active tab.
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().activeTabID.clear();
  }
  Put("a.md", "a");
  EXPECT_TRUE(Names("").empty());
  EXPECT_EQ(Read("a.md")["err"], "invalid path");
  EXPECT_TRUE(AppCall("SearchFileRefs", json::Value::array({"a.md"}))->is_null());
  EXPECT_FALSE(AppCall("OpenWorkspacePath", json::Value::array({"a.md"})).ok());
}

}  // namespace
}  // namespace vusk::desktop
