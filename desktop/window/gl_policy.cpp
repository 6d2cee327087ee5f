#include "desktop/window/gl_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/config/child_env.h"

namespace vusk::desktop {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A render node the program may use (one it cannot open is no GPU for it).
bool OpenableRenderNode() {
  DIR* dir = ::opendir("/dev/dri");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).rfind("renderD", 0) != 0) continue;
    const int fd = ::openat(::dirfd(dir), e->d_name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    ::close(fd);
    found = true;
    break;
  }
  ::closedir(dir);
  return found;
}

// Set once before GTK starts, read after: the window process went without OpenGL.
bool left_out_gl = false;

}  // namespace

GraphicsFacts ProbeGraphics() {
  return {.render_node = OpenableRenderNode(),
          .libgl_always_software = Env("LIBGL_ALWAYS_SOFTWARE"),
          .gallium_driver = Env("GALLIUM_DRIVER")};
}

bool SoftwareGLOnly(const GraphicsFacts& facts) {
  if (!facts.render_node) return true;
  const std::string& forced = facts.libgl_always_software;
  if (!forced.empty() && forced != "0" && forced != "false") return true;
  const std::string& driver = facts.gallium_driver;
  return driver == "llvmpipe" || driver == "softpipe" || driver == "swr";
}

bool DrawWithoutGL(const GraphicsFacts& facts, std::string_view input_method) {
  return SoftwareGLOnly(facts) && input_method != kXIMInputMethod;
}

bool LeaveOutGLBeforeToolkit(const GraphicsFacts& facts, const InputMethodFacts& input,
                             const std::set<std::string>& installed) {
  return SoftwareGLOnly(facts) && !MayServeThroughXIM(input, installed);
}

void DecideDrawingBeforeToolkit() {
  // GTK's settings are not known yet: what the environment says is enough (MayServeThroughXIM).
  const InputMethodFacts input{.gtk_im_module = Env("GTK_IM_MODULE"), .xmodifiers = Env("XMODIFIERS")};
  const GraphicsFacts graphics = ProbeGraphics();
  // GTK's module list is read only where a GPU does not settle it.
  left_out_gl = SoftwareGLOnly(graphics) && LeaveOutGLBeforeToolkit(graphics, input, InstalledInputMethods());
  if (!left_out_gl) return;
  for (const auto& [name, value] : kNoGLEnvironment) {
    if (std::getenv(name) != nullptr) continue;  // the user's own choice stays, theirs to pass on
    ::setenv(name, value, 1);
    config::noteOwnEnvName(name);
  }
}

WebKitHardwareAccelerationPolicy WebViewCompositing() {
  // Without OpenGL in the process, an XIM nobody serves gives way to the built-in input method.
  const std::string input_method = SettleInputMethod(left_out_gl);
  if (left_out_gl) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return DrawWithoutGL(ProbeGraphics(), input_method) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

}  // namespace vusk::desktop
