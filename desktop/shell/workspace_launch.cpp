/*
 * Starts xdg-open or gdbus through spawnDesktopHelper and gives the child's pid to a detached
 * thread, so the caller returns while the child still runs. launchOpen goes straight to xdg-open,
 * while launchReveal asks the file manager over D-Bus first and falls back to opening the folder.
 * The threads share no state: each works on its own copy of the pid and folder.
 */
#include "desktop/shell/workspace_launch.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/shell/open_url.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {

namespace {

constexpr auto kReapLimit = std::chrono::seconds(60);
constexpr auto kFileManagerWait = std::chrono::seconds(5);

// The exit status once the child ended within `limit`, else -1 (it is left running).
int WaitUpTo(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG with a short sleep lets the wait end at the limit, which a blocking waitpid could not
  // do.
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child killed by a signal has no exit status; 128 keeps it apart from success and from the
    // -1 of a timeout.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (done < 0) return 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The status is dropped; the wait is there so that an ended child does not stay a zombie.
void ReapLater(pid_t pid) {
  std::thread([pid] { WaitUpTo(pid, kReapLimit); }).detach();
}

std::string FileURI(const std::string& abs_path) {
  std::string out = "file://";
  for (unsigned char c : abs_path) {
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The argument of ShowItems: a one-element GVariant string array, quoted for gdbus.
std::string URIListArg(const std::string& uri) {
  std::string quoted = "['";
  for (char c : uri) {
    // FileURI already turns both characters into %27 and %5C, so this matters for a URI from
    // elsewhere.
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "']";
}

}  // namespace

Status launchOpen(const std::string& abs_path) {
  pid_t pid = VUSK_TRY(spawnDesktopHelper({"xdg-open", abs_path}));
  ReapLater(pid);
  return Ok();
}

Status launchReveal(const std::string& abs_path) {
  const std::string folder = fileutil::Dir(abs_path);
  auto shown = spawnDesktopHelper({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                      URIListArg(FileURI(abs_path)), ""});
  // gdbus could not be started, so the fallback runs at once and its own failure still reaches the
  // caller.
  if (!shown.ok()) return launchOpen(folder);
  const pid_t pid = *shown;
  // No file manager on the bus: its folder in whatever opens folders.
  std::thread([pid, folder] {
    // Any result but 0, five seconds without an exit included, opens the folder. launchReveal has
    // returned Ok by then, so a failed spawn here goes unreported.
    if (WaitUpTo(pid, kFileManagerWait) == 0) return;
    if (auto opened = spawnDesktopHelper({"xdg-open", folder}); opened.ok()) WaitUpTo(*opened, kReapLimit);
  }).detach();
  return Ok();
}

}  // namespace vusk::desktop
