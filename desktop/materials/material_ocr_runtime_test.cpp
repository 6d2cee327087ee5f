// The OCR runtime folder, its files and marker, and the interpreter tests, in a private home:
// links and swapped or loosened entries are refused, fake interpreters (shell scripts) stand in
// for odd Pythons, and Debian's own interpreter proves the real self-tests.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/materials/material_ocr_interpreter.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/json.h"
#include "internal/config/test_home.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode is set. Setting the mode explicitly takes the umask out of play, and it also applies
// when the file already existed with another mode.
void Write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}
// A file that can't be opened reads as an empty string, so comparing it with expected text fails
// the expectation instead of throwing.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Uses lstat, so a link reports itself and not its target. A missing path gives 0, which matches
// none of the expected modes. The mask 07777 keeps the setuid, setgid and sticky bits, so 0700
// with an extra bit set would not compare equal to 0700.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
// Tells a file left alone from one swapped for a new file with the same bytes, which a comparison
// of contents cannot show.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// GoogleTest builds a new fixture for each test, so links, modes and settings left by one test
// don't reach the next through home_. The paths are computed on each call and say nothing about
// whether the file exists.
class MaterialOCRRuntimeTest : public ::testing::Test {
 protected:
  std::string Home() { return home_.home(); }
  std::string Runtime() { return home_.home() + "/.vusk/material-ocr"; }
  std::string Script() { return Runtime() + "/ocr_agent.py"; }
  config::testing_support::TestHome home_;
};

TEST_F(MaterialOCRRuntimeTest, TheSourceIsWrittenPrivatelyOnceAndUnsafeCopiesAreNeverReplaced) {
  // The parent folder is made beforehand with mode 0755 to show the two ways in: opening with
  // false checks and refuses it by name, while ensureMaterialOCRSource tightens the same folder to
  // 0700 and goes on.
  fs::create_directories(Home() + "/.vusk");
  fs::permissions(Home() + "/.vusk", fs::perms(0755));
  auto closed = openMaterialOCRRuntime(false);
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().Text().find("OCR 运行时私有目录权限不安全：" + Home() + "/.vusk"), std::string::npos)
      << closed.error().Text();

  auto source = ensureMaterialOCRSource();
  ASSERT_TRUE(source.ok()) << source.error().Text();
  EXPECT_EQ(source->root, Runtime());
  EXPECT_EQ(source->script, Script());
  EXPECT_EQ(Mode(Home() + "/.vusk"), 0700u);
  // The empty entry stands for the runtime folder itself. Nested folders are checked at their
  // leaves, so a new private subfolder needs its own entry here.
  for (const char* dir : {"", "/.venv", "/models", "/models/paddlex/temp", "/models/paddlex/locks",
                          "/models/paddlex/func_ret", "/models/huggingface", "/ocr-cache", "/python", "/cache"}) {
    EXPECT_EQ(Mode(Runtime() + dir), 0700u) << dir;
  }
  EXPECT_EQ(Read(Script()), embeddedMaterialOCRScript());
  // Pins the byte count of the requirements file, so an edit to the embedded list has to change
  // this number too.
  EXPECT_EQ(Read(Runtime() + "/requirements.txt").size(), 85u);
  EXPECT_EQ(Mode(Script()), 0644u);
  const ino_t first = Inode(Script());
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  EXPECT_EQ(Inode(Script()), first) << "an identical file is left alone";

  // An owned copy, because the cases below build altered versions of it by appending, cutting and
  // replacing its first byte.
  const std::string script(embeddedMaterialOCRScript());
  // The cases fix where replacing ends and refusing begins. With an embedded script of N bytes, a
  // file of N + 1 bytes is still read, found different and replaced, but one of N + 2 is over the
  // limit and refused. A wrong mode is refused even when the bytes are right, so permissions are
  // not quietly repaired on files as they are on the .vusk folder.
  struct Case {
    const char* what;
    std::string content;
    fs::perms mode;
    std::string refusal;  // empty: replaced by the program's copy
  } cases[] = {
      {"one byte longer", script + "#", fs::perms(0644), ""},
      {"shorter", script.substr(0, 100), fs::perms(0644), ""},
      {"same size, edited", "#" + script.substr(1), fs::perms(0644), ""},
      {"two bytes longer", script + "##", fs::perms(0644), "OCR 运行时文件超过安全上限：ocr_agent.py"},
      {"right bytes, mode 0600", script, fs::perms(0600), "OCR 运行时文件权限不安全：ocr_agent.py"},
  };
  for (const Case& c : cases) {
    // Overwrites whatever the case before left, including refused content, so the cases don't
    // depend on their order.
    Write(Script(), c.content, c.mode);
    {
      auto runtime = openMaterialOCRRuntime(false);
      ASSERT_TRUE(runtime.ok());
      // Must fail for the 0600 case as well, where the bytes are equal: being current means the
      // right bytes and the right mode.
      EXPECT_FALSE(materialOCRRuntimeFileCurrent(runtime->root.get(), "ocr_agent.py", script).ok()) << c.what;
    }
    auto again = ensureMaterialOCRSource();
    if (c.refusal.empty()) {
      EXPECT_TRUE(again.ok()) << c.what << ": " << again.error().Text();
      EXPECT_EQ(Read(Script()), script) << c.what;
    } else {
      ASSERT_FALSE(again.ok()) << c.what;
      EXPECT_EQ(again.error().Text(), c.refusal) << c.what;
      // A refusal must leave the file exactly as it was found, so the content is compared with the
      // case's own text and not with the embedded script.
      EXPECT_EQ(Read(Script()), c.content) << c.what << ": never replaced";
    }
  }
  // Without this, an empty folder would let the loop below pass without looking at a single name.
  EXPECT_TRUE(fs::is_empty(Runtime()) == false);
  for (const auto& e : fs::directory_iterator(Runtime())) {
    EXPECT_EQ(e.path().filename().string().find(".halvane-ocr-"), std::string::npos) << "no temporary left";
  }
}

TEST_F(MaterialOCRRuntimeTest, LinksAreNeverFollowedOrReplaced) {
  // The link's target lies outside the home. It has to stay empty through the whole test, since a
  // file appearing there would mean that something was written through a link.
  const std::string elsewhere = home_.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, Home() + "/.vusk");
  EXPECT_FALSE(ensureMaterialOCRSource().ok());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(materialOCRModelsReady(Runtime()));
  // Removes the link itself and leaves its target, so the rest of the test can build a real
  // runtime folder at the same path.
  fs::remove(Home() + "/.vusk");

  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  auto runtime = openMaterialOCRRuntime(false);
  ASSERT_TRUE(runtime.ok());
  EXPECT_TRUE(validateMaterialOCRStatusDirectories(*runtime).ok());
  // The folder is swapped for a link after the runtime was opened. The handle from before the swap
  // must still notice it, so validation has to look at the entries again and not rely on what was
  // true at opening.
  fs::remove_all(Runtime() + "/models");
  fs::create_symlink(elsewhere, Runtime() + "/models");
  EXPECT_FALSE(validateMaterialOCRStatusDirectories(*runtime).ok());
  auto ensured = ensureMaterialOCRSource();
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().Text(), "OCR 运行时目标不是安全目录：models");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(Script());
  // The target x.py does not exist. The refusal must still say that the entry is not a regular
  // file, which shows that the link itself was examined; following it would have reported a
  // missing file.
  fs::create_symlink(elsewhere + "/x.py", Script());
  auto linked = readMaterialOCRRuntimeFile(runtime->root.get(), "ocr_agent.py", 0644, 1 << 20);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "OCR 运行时文件不是安全普通文件：ocr_agent.py");
  EXPECT_FALSE(readMaterialOCRRuntimeFile(runtime->root.get(), "../x", 0644, 10).ok());
}

TEST_F(MaterialOCRRuntimeTest, TheMarkerCountsOnlyWithTheCurrentFingerprint) {
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  const std::string marker = Runtime() + "/.runtime-ready";
  const std::string print = materialOCRRuntimeFingerprint();
  ASSERT_EQ(print.size(), 64u);
  EXPECT_TRUE(removeMaterialOCRReadyMarker(Runtime()).ok()) << "absent counts as removed";
  ASSERT_TRUE(writeMaterialOCRReadyMarker(Runtime()).ok());
  EXPECT_EQ(Read(marker), print + "\n");
  EXPECT_EQ(Mode(marker), 0644u);
  EXPECT_TRUE(materialOCRModelsReady(Runtime()));

  // The fingerprint is compared with regard to case, so the same digits in upper case must not
  // count as ready.
  std::string upper = print;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding white space is allowed: two spaces, 64 characters, a space and a newline make 68
  // bytes and count. The last case has the right text followed by 4096 spaces, 4160 bytes in all,
  // and is refused although trimming would leave a match, so the size is limited before the text
  // is compared. Mode 0600 is refused although the content is right.
  struct Case {
    std::string content;
    fs::perms mode;
    bool ready;
  } cases[] = {
      {print, fs::perms(0644), true},
      {"  " + print + " \n", fs::perms(0644), true},
      {upper + "\n", fs::perms(0644), false},
      {std::string(64, '0') + "\n", fs::perms(0644), false},
      {print + "\n", fs::perms(0600), false},
      {print + std::string(4096, ' '), fs::perms(0644), false},
  };
  for (const Case& c : cases) {
    Write(marker, c.content, c.mode);
    // Prints the size and the mode of the failing case, since the contents differ mostly in white
    // space and would be hard to tell apart in a log.
    EXPECT_EQ(materialOCRModelsReady(Runtime()), c.ready) << c.content.size() << " " << static_cast<int>(c.mode);
  }
  ASSERT_TRUE(removeMaterialOCRReadyMarker(Runtime()).ok());
  EXPECT_FALSE(fs::exists(marker));
  // With a directory in the marker's place, removal must report an error and not count it as
  // absent or delete it.
  fs::create_directory(marker);
  auto refused = removeMaterialOCRReadyMarker(Runtime());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "OCR 运行时就绪标记不是安全普通文件");
  EXPECT_FALSE(writeMaterialOCRReadyMarker(home_.root()).ok()) << "only the runtime folder itself";
}

TEST_F(MaterialOCRRuntimeTest, InterpretersMustBeRealExecutableFilesOfAPythonThreeTenToTwelve) {
  // The spaces around the name check that the setting is trimmed. The configured interpreter comes
  // first, the environment's own second and the general names after them, and python3.12 appears
  // once in the list although it was asked for by name.
  home_.Set("VUSK_MATERIAL_OCR_PYTHON", " python3.12 ");
  EXPECT_EQ(materialOCRPythonCandidates(Runtime()),
            (std::vector<std::string>{"python3.12", Runtime() + "/.venv/bin/python", "python3.11", "python3.10",
                                      "python3", "python"}));
  const std::string bin = home_.root() + "/bin";
  fs::create_directories(bin);
  // The target is the very interpreter accepted further down, so the refusal can come only from
  // the path being a link.
  fs::create_symlink(kMaterialOCRSystemPython, bin + "/linked");
  auto linked = safeMaterialOCRPython(Runtime(), bin + "/linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "OCR Python 不是安全普通文件：" + bin + "/linked");
  // An ordinary file without an execute bit, which passes the file type check and fails the next
  // one. The two messages differ, so the order of the checks is visible here.
  Write(bin + "/plain", "#!/bin/sh\n", fs::perms(0644));
  auto plain = safeMaterialOCRPython(Runtime(), bin + "/plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "OCR Python 不可执行：" + bin + "/plain");
  EXPECT_EQ(*safeMaterialOCRPython(Runtime(), kMaterialOCRSystemPython), kMaterialOCRSystemPython);

  // The third number may be missing or carry a suffix such as 0rc1, and the version may arrive on
  // standard error. The minor number has to be compared as a number: as text, 9 would sort after
  // 10 and 3.9.6 would pass. Trailing words, 5000 zero bytes and a failing exit are all refused.
  struct Case {
    std::string reply;
    bool accepted;
  } versions[] = {
      {"echo 'Python 3.12.7'", true},     {"echo 'Python 3.11'", true},      {"echo 'Python 3.10.0rc1'", true},
      {"echo 'Python 3.11.2' >&2", true}, {"echo 'Python 3.9.6'", false},    {"echo 'Python 3.13.0'", false},
      {"echo 'Python 3.11.2 x'", false},  {"head -c 5000 /dev/zero", false}, {"exit 1", false},
  };
  for (const Case& c : versions) {
    // One path is reused for all replies, so a result remembered by path alone would show up as a
    // wrong answer in a later case.
    Write(bin + "/py", "#!/bin/sh\n" + c.reply + "\n", fs::perms(0755));
    EXPECT_EQ(validateMaterialOCRPythonVersion(Context::Background(), bin + "/py").ok(), c.accepted) << c.reply;
  }

  // The environment's interpreter as the usual link: refused everywhere.
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  fs::create_directories(Runtime() + "/.venv/bin");
  fs::create_symlink(kMaterialOCRSystemPython, Runtime() + "/.venv/bin/python");
  auto runtime = openMaterialOCRRuntime(false);
  ASSERT_TRUE(runtime.ok());
  EXPECT_FALSE(materialOCRStatusPython(*runtime).ok());
  // With true, just the environment's interpreter may be used, and its refusal is reported as an
  // engine that is not installed. With false, as below, the search goes on to other candidates.
  auto env_only = resolveMaterialOCRPython(Context::Background(), Runtime(), true);
  ASSERT_FALSE(env_only.ok());
  EXPECT_EQ(env_only.error().Text(), "Halvane 材料识别引擎尚未安装");
  home_.Set("VUSK_MATERIAL_OCR_PYTHON", bin + "/linked");
  // A fixed PATH makes the lookup of bare names independent of the shell that runs the test. The
  // configured link and the environment's link are skipped, and the first acceptable name then
  // resolves to the full path in /usr/bin.
  home_.Set("PATH", "/usr/bin:/bin");
  auto base = resolveMaterialOCRPython(Context::Background(), Runtime(), false);
  ASSERT_TRUE(base.ok()) << base.error().Text();
  EXPECT_EQ(*base, "/usr/bin/python3.11") << "the link and the environment's link are passed over";
}

TEST_F(MaterialOCRRuntimeTest, SelfTestsPassOnDebiansEngineAndTheirRepliesAreReadStrictly) {
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  // The outcome has two parts, a status and the parsed reply. Both are checked, because the reply
  // can carry flags even when the status is an error, as the fake interpreter below shows.
  auto dep = readMaterialOCRDependencyStatus(Context::Background(), Runtime(), kMaterialOCRSystemPython);
  EXPECT_TRUE(dep.status.ok()) << dep.status.error().Text();
  EXPECT_TRUE(dep.reply.pdf_ready && dep.reply.tesseract_ready && dep.reply.ocr_ready);
  auto ready = readMaterialOCRReadinessStatus(Context::Background(), Runtime(), kMaterialOCRSystemPython);
  EXPECT_TRUE(ready.status.ok()) << ready.status.error().Text();
  EXPECT_TRUE(ready.reply.models_ready && ready.reply.ocr_ready);

  const std::string fake = home_.root() + "/bin/py";
  // Messages that end in a colon and a space are prefixes, since the detail after them comes from
  // the parser. The replies cover an unknown member, a second JSON value after the first, a
  // well-formed report of failure and a string where a boolean belongs.
  struct Case {
    std::string reply;
    std::string failure;
  } replies[] = {
      {R"({"success":true,"dependencies_ready":true,"engine_ready":true,"models_ready":true,"ocr_ready":true,"x":1})",
       "OCR 引擎自检结果损坏: "},
      {R"({"success":true,"dependencies_ready":true,"engine_ready":true,"models_ready":true,"ocr_ready":true} {})",
       "OCR 引擎自检结果包含额外数据"},
      {R"({"success":false,"dependencies_ready":true,"engine_ready":false,"models_ready":false,"ocr_ready":false})",
       "OCR 引擎或模型尚未就绪"},
      {R"({"success":"yes"})", "OCR 引擎自检结果损坏: "},
  };
  for (const Case& c : replies) {
    // Quoting the EOF word stops the shell from expanding anything in the reply, so the JSON
    // arrives as written. The fake ignores its arguments and answers the same to whatever it is
    // asked.
    Write(fake, "#!/bin/sh\ncat <<'EOF'\n" + c.reply + "\nEOF\n", fs::perms(0755));
    auto out = readMaterialOCRReadinessStatus(Context::Background(), Runtime(), fake);
    ASSERT_FALSE(out.status.ok()) << c.reply;
    // Compares as many bytes as the expected text has, which makes the same check serve full
    // messages and prefixes.
    EXPECT_EQ(out.status.error().Text().substr(0, c.failure.size()), c.failure) << out.status.error().Text();
  }
  Write(fake, "#!/bin/sh\necho '{\"success\":true,\"pdf_ready\":true,\"tesseract_ready\":false,\"ocr_ready\":false}'\n",
        fs::perms(0755));
  auto missing = readMaterialOCRDependencyStatus(Context::Background(), Runtime(), fake);
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().Text(), "OCR 所需的 PDF 或 tesseract 组件尚未就绪");
  // The reply is kept beside the failed status, so a caller can still tell which component is
  // present: here PDF support is there and tesseract is not.
  EXPECT_TRUE(missing.reply.pdf_ready);

  // The sandbox: an engine script that reaches for the network, a file or a program proves nothing.
  for (const char* reach : {"import socket; socket.create_connection(('127.0.0.1', 9))",
                            "open('/tmp/halvane-ocr-sandbox-escape', 'w')", "import subprocess; subprocess.run(['true'])"}) {
    // A later def of the same name rebinds it in Python, so the appended build_engine takes the
    // place of the script's own when the module has loaded. The rest of the script is untouched,
    // which is why the dependencies must still be reported as ready while the engine is not.
    Write(Script(), std::string(embeddedMaterialOCRScript()) + "\n\ndef build_engine():\n    " + reach + "\n",
          fs::perms(0644));
    auto out = readMaterialOCRReadinessStatus(Context::Background(), Runtime(), kMaterialOCRSystemPython);
    ASSERT_FALSE(out.status.ok()) << reach;
    EXPECT_TRUE(out.reply.dependencies_ready) << reach;
    EXPECT_FALSE(out.reply.engine_ready) << reach;
  }
  // Opening a file for writing creates it, so its absence shows that the attempt was stopped and
  // not just reported as failed.
  EXPECT_FALSE(fs::exists("/tmp/halvane-ocr-sandbox-escape"));
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// The engine script itself on PDFs made with PyMuPDF (text layers, scans, white text that
// renders blank) and images, run by Debian's interpreter as an OCR run starts it.
TEST_F(MaterialOCRRuntimeTest, TheEngineScriptFollowsThePageRules) {
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  const std::string dir = home_.root() + "/files";
  fs::create_directories(dir);
  const std::string scan = dir + "/scan.png";
  // The scan is drawn from known text, so the later PDFs hold an image with real characters and no
  // text layer. It needs ImageMagick's convert and the named CJK font; a failure ends the test
  // here, because make.py reads this file.
  ASSERT_EQ(std::system(("convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 14 "
                         "-size 2000x caption:'第二条 借款期限为十二个月，借款人应当按期归还借款。' -bordercolor white "
                         "-border 100x100 '" + scan + "'").c_str()),
            0);
  // text.pdf has two text pages, mixed.PDF a text page and a scan, with an upper-case extension to
  // check that case does not matter. short.pdf holds 19 characters in white: the text layer can be
  // extracted, but the rendered page is blank, so OCR has nothing to add. broken.pdf wraps 10240
  // filler bytes in a PDF header and end mark, cut.png is the first half of the scan, and a.gif is
  // just a six-byte signature.
  Write(dir + "/make.py",
        "import fitz, sys\n"
        "d = sys.argv[1]\n"
        "layer = '第一条 借款金额为人民币伍万元整，借款人应当按照约定用途使用。'\n"
        "def page(doc, text=None, image=False, white=False):\n"
        "    p = doc.new_page(width=595, height=842)\n"
        "    if text: p.insert_text((50, 80), text, fontname='china-s', fontsize=11, color=(1, 1, 1) if white else (0, 0, 0))\n"
        "    if image: p.insert_image(fitz.Rect(0, 200, 595, 500), filename=d + '/scan.png')\n"
        "def make(name, *pages):\n"
        "    doc = fitz.open()\n"
        "    for kw in pages: page(doc, **kw)\n"
        "    doc.save(d + '/' + name)\n"
        "make('text.pdf', dict(text=layer), dict(text=layer))\n"
        "make('mixed.PDF', dict(text=layer), dict(image=True))\n"
        "make('scanned.pdf', dict(image=True))\n"
        "make('short.pdf', dict(text='一二三四五六七八九十一二三四五六七八九', white=True))\n"
        "make('blank.pdf', dict(), dict())\n"
        "fitz.open(d + '/text.pdf').save(d + '/locked.pdf', encryption=fitz.PDF_ENCRYPT_AES_256, user_pw='u', owner_pw='o')\n"
        "open(d + '/broken.pdf', 'wb').write(b'%PDF-1.4\\n' + bytes(range(256)) * 40 + b'\\n%%EOF\\n')\n"
        "scan = open(d + '/scan.png', 'rb').read()\n"
        "open(d + '/cut.png', 'wb').write(scan[:len(scan) // 2])\n"
        "open(d + '/a.gif', 'wb').write(b'GIF89a')\n");
  ASSERT_EQ(std::system(("/usr/bin/python3.11 '" + dir + "/make.py' '" + dir + "'").c_str()), 0);
  // An intact image with nothing on it, which must be told apart from a damaged one: the expected
  // code is no_text.
  ASSERT_EQ(std::system(("convert -size 400x300 xc:white '" + dir + "/white.png'").c_str()), 0);
  // A traditional page: read poorly as simplified Chinese, it is read again as traditional.
  ASSERT_EQ(std::system(("convert -density 300 -background white -fill black -font Noto-Serif-CJK-TC -pointsize 12 "
                         "-size 2000x caption:'出借人：臺北市大安區某某科技有限公司\n第一條 借款金額為新臺幣伍萬元整，借款人應依約定之用途使用借款。' "
                         "-bordercolor white -border 100x100 -depth 8 '" + dir + "/契約.tiff'").c_str()),
            0);

  // Exit code 0 means a reply with a result, 1 a file that could not be processed and 2 a wrong
  // command line. For short.pdf the type is mixed_pdf because OCR was tried, yet the engine is
  // pymupdf alone because the blank rendering added no text, and the confidence drops to 0.5 with
  // a request for review.
  struct Case {
    std::vector<std::string> args;
    int exit;
    json::Value want;  // members the reply must hold
  } cases[] = {
      {{"auto", dir + "/text.pdf"}, 0,
       {{"file_type", "pdf"}, {"engine", "pymupdf"}, {"confidence", 0.9}, {"ocr_performed", false},
        {"review_needed", false}, {"warnings", json::Value::array()}}},
      {{"auto", dir + "/mixed.PDF"}, 0,
       {{"file_type", "mixed_pdf"}, {"engine", "pymupdf+tesseract"}, {"ocr_performed", true}}},
      {{"auto", dir + "/scanned.pdf"}, 0, {{"file_type", "scanned_pdf"}, {"engine", "tesseract"}}},
      {{"auto", dir + "/short.pdf"}, 0,
       {{"file_type", "mixed_pdf"}, {"engine", "pymupdf"}, {"confidence", 0.5}, {"review_needed", true},
        {"text", "一二三四五六七八九十一二三四五六七八九"},
        {"warnings", json::Value::array({"第 1 页文本较少且 OCR 未补充内容，请人工复核"})}}},
      {{"auto", dir + "/blank.pdf"}, 0,
       {{"file_type", "scanned_pdf"}, {"confidence", 0.0}, {"review_needed", true},
        {"text", "### 第 1 页\n\n[本页未识别到文字，请人工复核]\n\n### 第 2 页\n\n[本页未识别到文字，请人工复核]"},
        {"warnings", json::Value::array({"第 1 页未识别到文字，请人工复核", "第 2 页未识别到文字，请人工复核"})}}},
      {{"auto", dir + "/契約.tiff"}, 0,
       {{"file_type", "image"}, {"engine", "tesseract"},
        {"text", "出借人:臺北市大安區某某科技有限公司\n第一條借款金額為新臺幣伍萬元整,借款人應依約定之用途使用借款。"}}},
      {{"auto", dir + "/a.gif"}, 1, {{"success", false}, {"error", "OCR 不支持该格式: .gif"}}},
      // Files no second run can read say so with a code of their own.
      {{"auto", dir + "/white.png"}, 1, {{"success", false}, {"error_code", "no_text"}}},
      {{"auto", dir + "/locked.pdf"}, 1, {{"success", false}, {"error_code", "encrypted"}}},
      {{"auto", dir + "/broken.pdf"}, 1, {{"success", false}, {"error_code", "damaged_pdf"}}},
      {{"auto", dir + "/cut.png"}, 1, {{"success", false}, {"error_code", "damaged_image"}}},
      {{"auto", dir + "/none.png"}, 1, {{"success", false}, {"error", "文件不存在: " + dir + "/none.png"}}},
      {{"auto"}, 2, {{"success", false}, {"error", "无效命令"}}},
      {{}, 2, {{"success", false}, {"error", "用法: ocr_agent.py status | warmup | auto <file> [<progress file>]"}}},
      // With a progress file the page count and the pages read go there (checked below).
      {{"auto", dir + "/blank.pdf", dir + "/progress.json"}, 0, {{"file_type", "scanned_pdf"}}},
      {{"status"}, 0, {{"success", true}, {"pdf_ready", true}, {"tesseract_ready", true}, {"ocr_ready", true}}},
      {{"warmup"}, 0, {{"success", true}, {"engine", "tesseract"}, {"text", "HV202612"}}},
  };
  for (const Case& c : cases) {
    // The program is the interpreter, so the script's path has to be its first argument and the
    // case's own arguments follow it.
    std::vector<std::string> args = {Script()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    materialCommand cmd{.program = kMaterialOCRSystemPython, .args = args, .env = materialOCRProcessEnv(Runtime()),
                        .dir = Runtime()};
    const materialCommandOutcome run = runMaterialCommand(Context::Background(), cmd, 1 << 20);
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    // A failed run's exit code is parsed from the thirteenth character of the error text on, so
    // the wording in front of the number must keep its length. std::stoi throws when no number
    // stands there.
    EXPECT_EQ(run.status.ok() ? 0 : std::stoi(run.status.error().Text().substr(12)), c.exit) << shown << run.output;
    // The reply is the last line; diagnostics go to standard error before it.
    const size_t line = run.output.rfind("\n{");
    auto parsed = json::Parse(line == std::string::npos ? run.output : run.output.substr(line + 1));
    ASSERT_TRUE(parsed.ok()) << shown << run.output;
    // Checks the listed members and ignores others. In the traditional page's text the full-width
    // colon and comma of the caption are expected as ASCII and the space after 第一條 is gone, while
    // the full stop stays as it was.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ((*parsed)[key], value) << shown << " " << key;
    // The time differs from run to run, so its type is checked and not its value. The condition
    // leaves out status, warmup and the failing cases.
    if (c.exit == 0 && c.args.size() >= 2 && c.args[0] == "auto") {
      EXPECT_TRUE((*parsed)["processing_time_ms"].is_number_integer()) << shown;
    }
  }
  std::ifstream progress(dir + "/progress.json");
  // Both pages of blank.pdf count as done although no text was found on them, so progress counts
  // pages handled and not pages recognised. The comparison is exact, including the spaces.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(progress), {}), R"({"pages": 2, "done": 2})");
  EXPECT_FALSE(fs::exists(dir + "/progress.json.tmp"));
}

// A page that is one scanned image is rendered at the scan's own resolution from 200 to 300
// dpi (a larger copy only costs time); a coarser scan, a finer one, a page the image covers in
// part or two images on a page are rendered at 300 dpi.
TEST_F(MaterialOCRRuntimeTest, AScannedPageIsRenderedAtItsOwnResolutionUpToThreeHundredDpi) {
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  // A PDF point is 1/72 inch, so the zoom times 72 is the resolution. At 200 dpi the image is 1654
  // x 2338 pixels; spread over a page 595.3 points or about 8.27 inches wide, that gives 200 again
  // after rounding. The sixth call covers 400 of 841.9 points in height, and the seventh puts two
  // full-page images on one page.
  const std::string code =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import fitz, io, ocr_agent as a\n"
      "from PIL import Image\n"
      "def png(dpi):\n"
      "    out = io.BytesIO()\n"
      "    Image.new('L', (round(8.27 * dpi), round(11.69 * dpi)), 255).save(out, 'PNG')\n"
      "    return out.getvalue()\n"
      "def dpi(dpis, rects=None):\n"
      "    d = fitz.open(); p = d.new_page(width=595.3, height=841.9)\n"
      "    for i, x in enumerate(dpis): p.insert_image((rects or [p.rect])[i], stream=png(x))\n"
      "    return round(a.render_zoom(p) * 72)\n"
      "print('dpi', dpi([150]), dpi([200]), dpi([240]), dpi([300]), dpi([600]),\n"
      "      dpi([200], [fitz.Rect(0, 0, 595.3, 400)]), dpi([200, 200], [fitz.Rect(0, 0, 595.3, 841.9)] * 2))\n";
  // The -I option leaves the working directory and the user's own packages out of the module path,
  // which is why the code inserts the runtime folder itself. -B keeps Python from writing bytecode
  // next to the script. Arguments after the code start at sys.argv[1].
  materialCommand cmd{.program = kMaterialOCRSystemPython, .args = {"-I", "-B", "-c", code, Runtime()},
                      .env = materialOCRProcessEnv(Runtime()), .dir = Runtime()};
  const materialCommandOutcome run = runMaterialCommand(Context::Background(), cmd, 1 << 16);
  ASSERT_TRUE(run.status.ok()) << run.output;
  // The results stand in the order of the calls: 150 is raised to 300, 200 and 240 are kept, and
  // 600 is held at 300. A search is used because other output may surround the line.
  EXPECT_NE(run.output.find("dpi 300 200 240 300 300 300 300"), std::string::npos) << run.output;
}

// The clean-up's 3 x 3 median (leptonica's, whole or in bands on threads) and minimum (built
// from shifted copies) give Pillow's rank filters' pixels inside the page, and the straightening
// in bands gives Pillow's rotate() pixel for pixel: on random grey levels a wrong
// compare-exchange, a band seam that misses its neighbours' row, or a band's matrix shifted by
// one row shows at once. The sizes hold bands of unequal height and pages too low to be cut.
TEST_F(MaterialOCRRuntimeTest, TheCleanUpFiltersGivePillowsRankFilterPixels) {
  ASSERT_TRUE(ensureMaterialOCRSource().ok());
  // The fixed seed gives the same pixels on each run, so a failure can be repeated. Comparisons
  // with Pillow's filters drop a one-pixel border; for the 5 x 3 page that leaves three pixels in
  // one row. Comparisons of the script's own filters with each other cover the full page. With 47
  // rows, three bands can't be of equal height, which exercises the seams.
  const std::string code =
      "import random, sys\n"
      "from concurrent.futures import ThreadPoolExecutor\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import ocr_agent as a\n"
      "from PIL import Image, ImageChops, ImageFilter\n"
      "random.seed(7)\n"
      "pool = ThreadPoolExecutor(4)\n"
      "for w, h in ((61, 47), (64, 33), (61, 9), (5, 3), (97, 211)):\n"
      "    g = Image.frombytes('L', (w, h), bytes(random.choice((0, 40, 128, 200, 255)) for _ in range(w * h)))\n"
      "    inner = (1, 1, w - 1, h - 1)\n"
      "    median = g.filter(ImageFilter.MedianFilter(3)).crop(inner).tobytes()\n"
      "    same = [a.median_3x3(g).crop(inner).tobytes() == median,\n"
      "            a.median_3x3(g, pool).crop(inner).tobytes() == median,\n"
      "            a.median_3x3(g, pool, 3).crop(inner).tobytes() == median,\n"
      "            a.minimum_3x3(g).crop(inner).tobytes() == g.filter(ImageFilter.MinFilter(3)).crop(inner).tobytes(),\n"
      "            a.minimum_3x3(g, pool, 3).tobytes() == a.minimum_3x3(g).tobytes()]\n"
      "    # The median and the minimum in one pass: each band's edge rows still see their neighbours.\n"
      "    both = a.minimum_3x3(a.median_3x3(g)).tobytes()\n"
      "    for bands in (1, 3, 4):\n"
      "        median, thickened = a.filters_3x3_started(g, ('median', 'minimum'), pool, bands)()\n"
      "        same += [median.tobytes() == a.median_3x3(g).tobytes(), thickened.tobytes() == both]\n"
      "    # Banded resampling and rotation map each band on its own: a pixel may round one level off.\n"
      "    near = lambda x, y: x.size == y.size and ImageChops.difference(x, y).getextrema()[1] <= 1\n"
      "    for size in ((w * 3 // 4, h * 3 // 4), (w // 2 + 1, h // 2 + 1)):\n"
      "        same.append(near(a.resize_page(g, size, pool), g.resize(size, Image.LANCZOS)))\n"
      "    for angle in (2.0, -0.7):\n"
      "        same.append(near(a.rotate_page(g, angle, pool), a.rotate_page(g, angle)))\n"
      "        same.append(near(a.rotate_page(g, angle, pool, thicken=True), a.minimum_3x3(a.rotate_page(g, angle))))\n"
      "    print(w, h, all(same), same)\n";
  materialCommand cmd{.program = kMaterialOCRSystemPython, .args = {"-I", "-B", "-c", code, Runtime()},
                      .env = materialOCRProcessEnv(Runtime()), .dir = Runtime()};
  const materialCommandOutcome run = runMaterialCommand(Context::Background(), cmd, 1 << 16);
  ASSERT_TRUE(run.status.ok()) << run.output;
  // The script exits normally even when a comparison fails, so the True printed after each size is
  // what proves the result. On failure the output holds the list of single comparisons, whose
  // order tells which filter went wrong.
  for (const std::string size : {"61 47", "64 33", "61 9", "5 3", "97 211"}) {
    EXPECT_NE(run.output.find(size + " True "), std::string::npos) << size << "\n" << run.output;
  }
}

}  // namespace
}  // namespace vusk::desktop
