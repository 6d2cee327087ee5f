/*
 * Gets the text of a PDF by trying pdftotext and then a Python script, each run as a child
 * process. RunPdfTextCommand turns one run into text or an error, and ExtractPdfText picks the
 * program and fills in the tool name. A pdftotext failure is kept while Python is tried, so that
 * the final error can report both.
 */
#include "internal/fileref/pdf_text.h"

#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/proc/capped_run.h"

namespace vusk::fileref {
namespace {

// Reads the path from its first argument; pypdf, then PyPDF2, then pdfplumber.
constexpr char kPythonScript[] = R"PY(import sys
path = sys.argv[1]
try:
    try:
        from pypdf import PdfReader
    except ImportError:
        from PyPDF2 import PdfReader
    for page in PdfReader(path).pages:
        text = page.extract_text() or ""
        if text:
            sys.stdout.write(text + "\n")
    sys.exit(0)
except ImportError:
    pass
try:
    import pdfplumber
except ImportError:
    sys.exit("no supported Python PDF library found")
with pdfplumber.open(path) as pdf:
    for page in pdf.pages:
        text = page.extract_text() or ""
        if text:
            sys.stdout.write(text + "\n")
sys.exit(0)
)PY";

}  // namespace

// Finding an interpreter says nothing about its PDF libraries; a lack of those shows only when the
// script runs.
Result<std::string> FindPython() {
  for (const char* name : {"python3", "python", "py"}) {
    std::string found = proc::LookPath(name);
    if (!found.empty()) return found;
  }
  return Error::New("python not found");
}

Result<PdfText> RunPdfTextCommand(const std::string& program, const std::vector<std::string>& args,
                                  const PdfExtractOptions& opts) {
  // Only an unset env falls back to the default; one that is set but empty is passed on as an
  // empty environment.
  proc::CappedRunOptions run_opts{.timeout = opts.timeout,
                                  .wait_delay = opts.wait_delay,
                                  .max_output = kMaxFileRefBytes,
                                  .env = opts.env ? opts.env : config::ChildEnvironment()};
  auto run = proc::RunCapped(program, args, run_opts);
  if (!run.ok()) return run.error();
  // Tested before the status, so that a program stopped at the deadline is reported as a timeout
  // and not by its exit status.
  if (run->timed_out) return Error::New("PDF text extraction timed out");
  if (!run->status.Success()) {
    Error failure = Error::New(run->status.String());
    std::string diag(TrimSpace(run->err.text));
    if (diag.empty()) return failure;
    // Added after trimming, so the marker keeps its own line below the diagnostic.
    if (run->err.truncated) diag += "\n…[truncated]…";
    return Error::WithCause(failure.Text() + ": " + diag, failure);
  }
  // Output cut at the cap still counts as success; the flag tells the caller. The tool stays empty
  // for ExtractPdfText to set.
  return PdfText{.text = std::move(run->out.text), .tool = "", .truncated = run->out.truncated};
}

Result<PdfText> ExtractPdfText(const std::string& path, const PdfExtractOptions& opts) {
  std::optional<Error> pdftotext_failure;
  if (std::string pdftotext = proc::LookPath("pdftotext"); !pdftotext.empty()) {
    // The final "-" sends the text to standard output, where the run collects it. Success with
    // empty output is an answer too, and Python is then not tried.
    auto got = RunPdfTextCommand(pdftotext, {"-enc", "UTF-8", "-layout", path, "-"}, opts);
    if (got.ok()) {
      got->tool = kPdftotextTool;
      return got;
    }
    pdftotext_failure = got.error();
  }
  auto python = FindPython();
  if (!python.ok()) {
    if (pdftotext_failure) {
      return Error::New("pdftotext failed (" + pdftotext_failure->Text() +
                        "), and Python PDF libraries are not available");
    }
    return Error::New(
        "pdftotext (Debian package \"poppler-utils\") and Python PDF libraries are not available");
  }
  // With "-c" the interpreter puts the next argument in sys.argv[1], where the script looks for
  // the path.
  auto got = RunPdfTextCommand(*python, {"-c", kPythonScript, path}, opts);
  if (got.ok()) {
    got->tool = kPythonPdfTool;
    return got;
  }
  // Without pdftotext on the machine, Python's error stands alone. If both ran and failed, the
  // text names both, but only Python's error becomes the cause.
  if (!pdftotext_failure) return got.error();
  return Error::WithCause("pdftotext failed (" + pdftotext_failure->Text() +
                              "), Python PDF extraction failed (" + got.error().Text() + ")",
                          got.error());
}

}  // namespace vusk::fileref
