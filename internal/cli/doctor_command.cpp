/*
 * Collects a diagnostic report and prints it as text or JSON, returning 2 for a bad flag and 1
 * when the JSON cannot be produced or written.
 */
#include "internal/cli/doctor_command.h"

#include "internal/cli/flags.h"
#include "internal/doctor/doctor.h"
#include "internal/tui/width.h"

namespace vusk::cli {

int doctorCommand(const std::vector<std::string>& args, std::string_view version, const CommandOutput& io) {
  FlagSet fs("doctor");
  fs.SetOutput(io.err);
  bool& as_json = fs.Bool("json", false, "print diagnostics as JSON");
  if (!fs.Parse(args).ok()) return 2;
  doctor::Report report = doctor::Collect({std::string(version), std::nullopt});
  if (as_json) {
    auto text = json::Write(doctor::ToJSON(report), {.indent = "  ", .trailing_newline = true});
    // Output is buffered, so a full disk may show up only at the flush; without it a cut-off JSON
    // document could still exit with 0.
    if (!text.ok() || std::fputs(text->c_str(), io.out) < 0 || std::fflush(io.out) != 0) {
      std::fprintf(io.err, "%s\n", text.ok() ? "doctor: write failed" : text.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  // Names and paths come from project files; none of them may drive the terminal.
  std::fputs(tui::Sanitize(doctor::RenderText(report)).c_str(), io.out);
  return 0;
}

}  // namespace vusk::cli
