// The package's one model-request filter, installed the first time a guard or the redacted cases
// are: it reads what is installed at each request, so nothing installed later is missed.
#pragma once

namespace vusk::outbound {

void EnsureRequestFilter();

}  // namespace vusk::outbound
