/*
 * Checks extraction both with the real pdftotext, where it is installed, and with small shell
 * scripts that stand in for the programs. The stub tests point PATH at a temporary folder, so the
 * lookup finds just the scripts placed there and a missing script means a missing program. That
 * makes each outcome reproducible without poppler or Python: fallback, error wording, cut output,
 * timeout and the environment passed on.
 */
#include "internal/fileref/pdf_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/child_env.h"
#include "internal/fileref/test_pdf.h"
#include "internal/proc/command.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::fileref {
namespace {

using fixtures::ChinesePdf;

using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// The script sets its own PATH because the tests' PATH holds only the stub folder, where head, tr
// and sleep would not be found. The stream is a temporary, closed at the end of its statement; on
// Linux, running a file that is still open for writing can fail.
void WriteScript(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(PdfText, RealPdftotextReadsChineseText) {
  if (proc::LookPath("pdftotext").empty()) GTEST_SKIP() << "poppler-utils not installed";
  TempDir dir;
  // The Chinese file name also has to survive being passed as a program argument.
  auto pdf = dir.Write("合同.pdf", ChinesePdf());
  auto got = ExtractPdfText(pdf.string());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->tool, kPdftotextTool);
  EXPECT_NE(got->text.find("Contract no. 42"), std::string::npos);
  EXPECT_NE(got->text.find("合同"), std::string::npos);
  EXPECT_FALSE(got->truncated);
}

TEST(PdfText, DamagedAndNonPdfInputsFailWithoutPython) {
  // Looked up before PATH is replaced below, since afterwards only the link in the temporary
  // folder can be found. That folder holds no interpreter, which rules out the Python route.
  std::string real = proc::LookPath("pdftotext");
  if (real.empty()) GTEST_SKIP() << "poppler-utils not installed";
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::create_symlink(real, dir / "bin" / "pdftotext");
  EnvOverride path("PATH", (dir / "bin").string());
  std::string damaged = ChinesePdf().substr(0, 200);
  for (const std::string& bytes : {std::string("just text, not a PDF\n"), damaged,
                                   std::string("%PDF-1.4\n\x01\x02\xff garbage")}) {
    auto file = dir.Write("in.pdf", bytes);
    auto got = ExtractPdfText(file.string());
    if (got.ok()) {
      // poppler may recover a damaged file; then it found nothing readable.
      EXPECT_EQ(got->text.find("合同"), std::string::npos);
      continue;
    }
    // Finding the text at position 0 makes this a prefix test. The exit number and the diagnostic
    // after it come from poppler, so only the fixed wording around them is compared.
    EXPECT_EQ(got.error().Text().rfind("pdftotext failed (exit status", 0), 0)
        << got.error().Text();
    EXPECT_NE(got.error().Text().find("), and Python PDF libraries are not available"),
              std::string::npos);
  }
}

TEST(PdfText, ExtractorOutcomesFromStubPrograms) {
  // Writes 70000 bytes, above the cap of 65536, so exactly 65536 are expected back. The string
  // needs a name of its own because the table below keeps only a pointer to its characters.
  const std::string big = "head -c 70000 /dev/zero | tr '\\0' x";
  struct Case {
    const char* name;
    const char* pdftotext;  // script body, or nullptr: absent
    const char* python3;
    bool ok;
    std::string want;  // text on success, error text (prefix) on failure
    const char* tool = "";
    bool truncated = false;
  };
  // The cases cover each route through ExtractPdfText. Where pdftotext succeeds with no output,
  // the Python stub would print "python", so an empty result proves that it was not consulted.
  const Case cases[] = {
      {"neither", nullptr, nullptr, false,
       "pdftotext (Debian package \"poppler-utils\") and Python PDF libraries are not available"},
      {"empty pdftotext output is the answer", "exit 0", "echo python; exit 0", true, "",
       kPdftotextTool},
      {"pdftotext missing, python answers", nullptr, "printf 'page one\\n'", true, "page one\n",
       kPythonPdfTool},
      {"pdftotext fails, python answers", "echo bad >&2; exit 3", "printf 'p\\n'", true, "p\n",
       kPythonPdfTool},
      {"pdftotext fails without diagnostic, no python", "exit 2", nullptr, false,
       "pdftotext failed (exit status 2), and Python PDF libraries are not available"},
      {"python error alone when pdftotext is missing", nullptr,
       "echo 'no supported Python PDF library found' >&2; exit 1", false,
       "exit status 1: no supported Python PDF library found"},
      {"both fail", "echo ' Syntax Error ' >&2; exit 1", "echo nolib >&2; exit 1", false,
       "pdftotext failed (exit status 1: Syntax Error), Python PDF extraction failed "
       "(exit status 1: nolib)"},
      {"long output is cut", big.c_str(), nullptr, true, std::string(65536, 'x'), kPdftotextTool,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's scripts from being found by the next.
    TempDir dir;
    if (c.pdftotext) WriteScript(dir / "pdftotext", c.pdftotext);
    if (c.python3) WriteScript(dir / "python3", c.python3);
    EnvOverride path("PATH", dir.path().string());
    // doc.pdf is never created: the stubs ignore their arguments, and the path is not checked
    // before a program starts.
    auto got = ExtractPdfText((dir / "doc.pdf").string());
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got->text.substr(0, 80) : got.error().Text());
    if (!c.ok) {
      // The diagnostic is compared in trimmed form: " Syntax Error " from the stub appears as
      // "Syntax Error".
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->tool, c.tool);
    EXPECT_EQ(got->truncated, c.truncated);
  }
}

TEST(PdfText, LongDiagnosticIsCutAndMarked) {
  TempDir dir;
  // The 70000 bytes of "e" lines are cut to 65536 on the error stream, and trimming then drops the
  // last newline.
  WriteScript(dir / "pdftotext", "yes e | head -c 70000 >&2; exit 1");
  EnvOverride path("PATH", dir.path().string());
  auto got = ExtractPdfText((dir / "doc.pdf").string());
  ASSERT_FALSE(got.ok());
  const std::string text = got.error().Text();
  EXPECT_EQ(text.rfind("pdftotext failed (exit status 1: e\ne\n", 0), 0);
  EXPECT_NE(text.find("\n…[truncated]…), and Python PDF libraries"), std::string::npos);
  // The 200 spare bytes leave room for the words and the marker around the capped diagnostic.
  EXPECT_LT(text.size(), 65536u + 200);
}

TEST(PdfText, HangingExtractorIsKilledWithItsChild) {
  TempDir dir;
  const std::string pid_file = (dir / "child.pid").string();
  // The script records the pid of its background sleep and then waits, so it is still running at
  // the deadline. Killing the shell alone would leave the sleep alive for 300 seconds.
  WriteScript(dir / "pdftotext", "sleep 300 & echo $! > " + pid_file + "; wait");
  EnvOverride path("PATH", dir.path().string());
  // Long enough for the script to start its child and write the pid even on a loaded machine.
  PdfExtractOptions opts{.timeout = std::chrono::milliseconds(1500),
                         .wait_delay = std::chrono::milliseconds(200)};
  auto got = ExtractPdfText((dir / "doc.pdf").string(), opts);
  ASSERT_FALSE(got.ok());
  // A timeout counts as a pdftotext failure like any other, so Python is still looked for, and
  // none is found.
  EXPECT_EQ(got.error().Text(),
            "pdftotext failed (PDF text extraction timed out), and Python PDF libraries are not "
            "available");
  const std::string pid_text = vusk::testing::ReadFile(pid_file);
  if (pid_text.empty()) return;  // killed before it could start the child: nothing left to check
  pid_t child = std::stoi(pid_text);
  // Killed: gone, or a zombie waiting for its adopter. A signal is delivered when the target
  // next runs, so a loaded machine may show it alive for a moment after the kill.
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return !vusk::testing::ProcessRuns(std::to_string(child)); }))
      << "the extractor's child outlived its kill";
}

TEST(PdfText, ExtractorsNeverSeeStoredKeys) {
  TempDir dir;
  // The bar separates the two values, so a withheld first one shows as "|kept". The plain variable
  // proves that the environment is filtered and not simply empty.
  WriteScript(dir / "pdftotext", "printf '%s|%s' \"$VUSK_PDF_TEST_SECRET\" \"$VUSK_PDF_TEST_PLAIN\"");
  EnvOverride path("PATH", dir.path().string());
  EnvOverride secret("VUSK_PDF_TEST_SECRET", "sk-stored");
  EnvOverride plain("VUSK_PDF_TEST_PLAIN", "kept");
  // Has to come before the extraction, which builds the child's environment when it starts the
  // program.
  config::noteCredentialEnvName("VUSK_PDF_TEST_SECRET");
  auto got = ExtractPdfText((dir / "doc.pdf").string());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->text, "|kept");
}

TEST(PdfText, FindPythonFollowsTheNameOrder) {
  TempDir dir;
  EnvOverride path("PATH", dir.path().string());
  EXPECT_EQ(FindPython().error().Text(), "python not found");
  // Scripts are added from the least preferred name to the most preferred and the earlier ones
  // stay, so each new one must win over those already there.
  WriteScript(dir / "py", "exit 0");
  EXPECT_EQ(*FindPython(), (dir / "py").string());
  WriteScript(dir / "python", "exit 0");
  EXPECT_EQ(*FindPython(), (dir / "python").string());
  WriteScript(dir / "python3", "exit 0");
  EXPECT_EQ(*FindPython(), (dir / "python3").string());
}

}  // namespace
}  // namespace vusk::fileref
