// Entry of the terminal program. Until the command dispatcher exists, only the version command
// is understood.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "version" || arg == "-v" || arg == "--version") {
      std::printf("vusk %s\n", VUSK_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "vusk: unknown command%s%s\n", argc > 1 ? " " : "", argc > 1 ? argv[1] : "");
  return 2;
}
