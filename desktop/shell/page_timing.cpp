/*
 * Checks the page's timing marks and appends them to the file named by the environment. The same
 * cached file name decides whether the page gets its flag and where the registered method writes,
 * so the two cannot disagree within one run.
 */
#include "desktop/shell/page_timing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/shell/app.h"

namespace vusk::desktop {

namespace {

// Read once: the program's environment is settled before any thread (main), and a bench names
// the file when it starts the program.
const std::string& timingFile() {
  static const std::string file = [] {
    const char* v = std::getenv("VUSK_PAGE_TIMING_FILE");
    // An unset variable and an empty one both give "", which means timing is off.
    return std::string(v == nullptr ? "" : v);
  }();
  return file;
}

// Takes 1 to 64 characters, so "tab-new" passes and "-tab" does not. With spaces and newlines
// refused, a name cannot break the "NAME MS" line or add a second one.
bool markName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string pageTimingScript() {
  return timingFile().empty() ? "" : "<script>window.__VUSK_TIMING__=true;</script>";
}

Status notePageTiming(const std::string& file, const json::Value& args) {
  if (args.size() < 2 || !args[0].is_string() || !markName(args[0].get<std::string>()) || !args[1].is_number()) {
    return Error::New("page timing: a mark is a name and a time");
  }
  const double ms = args[1].get<double>();
  if (!std::isfinite(ms)) return Error::New("page timing: a mark is a name and a time");
  // Comes after the checks, so a malformed mark is an error even when timing is off.
  if (file.empty()) return Ok();
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %.3f\n", args[0].get<std::string>().c_str(), ms);
  // A regular file of the bench's own, appended whole (one write a line), never through a link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Error::New("page timing: " + file + ": " + std::strerror(errno));
  // O_NONBLOCK makes a FIFO without a reader fail at open instead of waiting for one. Other
  // special files may still open, so the type is checked on the descriptor before anything is
  // written.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool written = regular && ::write(fd, line, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (!written) return Error::New("page timing: " + file + (regular ? ": short write" : ": not a regular file"));
  return Ok();
}

void registerPageTimingMethods(App& app) {
  app.methods().Register("NotePageTiming", [](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(notePageTiming(timingFile(), args));
    return json::Value();
  });
}

}  // namespace vusk::desktop
