#include "internal/base/format.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {

Result<std::unique_ptr<Transport>> NewHttpTransport(const Spec& spec) {
  if (spec.URL.empty()) return Error::New("http plugin " + Quote(spec.Name) + ": url is required");
  return Error::New("plugin " + Quote(spec.Name) + ": Streamable HTTP is not available yet");
}

}  // namespace vusk::plugin
