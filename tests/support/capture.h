// Reading back what a command wrote into a temporary FILE* (std::tmpfile()).
#pragma once

#include <cstdio>
#include <string>

namespace vusk::testing {

// Everything written to `f`, which is closed afterwards.
inline std::string ReadAndClose(std::FILE* f) {
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

}  // namespace vusk::testing
