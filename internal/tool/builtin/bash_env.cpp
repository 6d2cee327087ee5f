// The environment of shell commands: the binding's child environment with the search path the
// user's login shell would have put in front.
#include "internal/loginpath/loginpath.h"
#include "internal/tool/builtin/bash.h"

namespace vusk::builtin {

std::vector<std::string> bashCommandEnv(const std::vector<std::string>& base) {
  // The probe is bounded (three 2 s runs, once per process), so no caller's context is needed.
  return loginpath::Enrich(Context::Background(), base);
}

}  // namespace vusk::builtin
