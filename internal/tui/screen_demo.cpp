// A small full-screen program of the terminal layer, driven by the tmux test: it draws Chinese
// text, emoji and a bordered panel at the terminal's size, redraws on resize, and appends every
// input event it decodes to the log file named by its argument. "q" ends it.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/tui/grid.h"
#include "internal/tui/style.h"
#include "internal/tui/terminal.h"

using namespace vusk::tui;

namespace {

std::string Frame(const Terminal& term) {
  TerminalSize size = term.Size();
  Grid grid(size.cols, size.rows);
  grid.Print(0, 0, "vusk 终端 ✓ 😀 案件材料");
  std::string panel = Style().BorderSides(true, true, true, true).Padding(0, 1, 0, 1)
                          .Width(size.cols - 2).Render("合同审查：第一条 😀\nsecond line");
  grid.PrintLines(2, 0, panel);
  grid.Print(size.rows - 1, 0, "size " + std::to_string(size.cols) + "x" + std::to_string(size.rows));
  return DiffFrames(nullptr, grid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream log(argv[1], std::ios::app);
  auto term = Terminal::Open(STDIN_FILENO, STDOUT_FILENO);
  if (!term.ok()) {
    std::fprintf(stderr, "%s\n", term.error().Text().c_str());
    return 1;
  }
  (void)(*term)->Write(Frame(**term));
  log << "ready " << getpid() << std::endl;
  while (true) {
    if ((*term)->TakeRedraw()) {
      (void)(*term)->Write(Frame(**term));
      log << "redrawn" << std::endl;
    }
    for (const InputEvent& ev : (*term)->Read(50)) {
      switch (ev.kind) {
        case InputEvent::Kind::Key:
          if (ev.key == "q") return 0;
          log << "key " << ev.key << std::endl;
          break;
        case InputEvent::Kind::Paste:
          log << "paste " << ev.text.size() << " " << ev.text.substr(0, 8) << std::endl;
          break;
        case InputEvent::Kind::Mouse:
          log << "mouse " << ev.x << " " << ev.y << " " << ev.button << " "
              << (ev.press ? "press" : "release") << std::endl;
          break;
        case InputEvent::Kind::Reply:
          break;
      }
    }
  }
}
