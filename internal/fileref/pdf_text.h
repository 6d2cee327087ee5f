// The text of a PDF file that a user's input names, from outside programs when the machine has
// them: `pdftotext` (poppler), else a Python interpreter with pypdf, PyPDF2 or pdfplumber.
//
// Each program runs under a deadline in a session of its own (its whole process group is killed
// when the deadline passes), with both output streams capped at kMaxFileRefBytes while they are
// produced, so a damaged or hostile PDF can neither hang a turn nor flood it. Nothing is kept
// between calls and no program survives one.
//
//   auto pdf = fileref::ExtractPdfText(abs_path);
//   if (!pdf.ok()) note(pdf.error().Text()); else show(pdf->text, pdf->tool, pdf->truncated);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::fileref {

// The most bytes of one referenced file (and of one extractor's output stream).
inline constexpr std::size_t kMaxFileRefBytes = 65536;

inline constexpr char kPdftotextTool[] = "pdftotext";
inline constexpr char kPythonPdfTool[] = "Python PDF library";

struct PdfText {
  std::string text;
  std::string tool;  // kPdftotextTool or kPythonPdfTool
  bool truncated = false;
};

struct PdfExtractOptions {
  std::chrono::milliseconds timeout{8000};     // per program
  std::chrono::milliseconds wait_delay{1000};  // for the streams after a kill
  // The programs' environment. Unset: ours without the stored keys.
  std::optional<std::vector<std::string>> env;
};

// What the file references call; the host may hand in another one.
using PdfExtractor = std::function<Result<PdfText>(const std::string& path)>;

// pdftotext first; on its absence or failure the Python route. Errors read as
// "pdftotext and Python PDF libraries are not available" and the like, for a note to the model.
Result<PdfText> ExtractPdfText(const std::string& path, const PdfExtractOptions& opts = {});

// The first of "python3", "python" and "py" on the search path; else "python not found".
Result<std::string> FindPython();

// Runs one extractor program: its standard output (untrimmed) and whether it was cut. Fails with
// "PDF text extraction timed out" past the deadline, else with the program's failure and its
// trimmed standard error.
Result<PdfText> RunPdfTextCommand(const std::string& program, const std::vector<std::string>& args,
                                  const PdfExtractOptions& opts);

}  // namespace vusk::fileref
