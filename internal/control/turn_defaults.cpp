#include "internal/control/turn_defaults.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/control/attachments.h"
#include "internal/control/controller.h"
#include "internal/fileref/refs.h"

namespace vusk::control {

bool SystemRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// What references and images of a turn may read: the workspace beneath its root and the
// connected tool servers' resources. No stored-image reader is handed in, so an image without a
// root is never looked for elsewhere; remote turns differ only in the scoped reference rules.
fileref::RefHost Controller::TurnRefHost() const {
  fileref::RefHost host;
  host.root = workspace_root_;
  if (auto plugins = Host()) {
    host.servers = plugins->ServerNames();
    std::weak_ptr<plugin::Host> weak = plugins;
    host.read_resource = [weak](const Context& ctx, const std::string& server,
                                const std::string& uri) -> Result<std::string> {
      auto h = weak.lock();
      if (!h) return Error::New("no MCP servers connected");
      return h->ReadResource(ctx, server, uri);
    };
  }
  host.scale_image = [](std::string raw, std::string mime) -> Result<std::pair<std::string, std::string>> {
    return CompressForVision(std::move(raw), std::move(mime));
  };
  return host;
}

RefResolver Controller::DefaultRefResolver() {
  return [this](const Context& ctx, const std::string& line, bool scoped) {
    const fileref::RefHost host = TurnRefHost();
    fileref::ResolvedRefs got =
        scoped ? fileref::ResolveScopedRefs(ctx, host, line) : fileref::ResolveRefs(ctx, host, line);
    return std::make_pair(std::move(got.block), std::move(got.notes));
  };
}

ImagePreparer Controller::DefaultImagePreparer() {
  return [this](const Context&, const std::string& raw, bool /*scoped*/) {
    if (workspace_root_.empty()) return std::make_pair(std::vector<tool::UserImage>{}, std::vector<std::string>{});
    fileref::PreparedImages got = fileref::PrepareImageAttachments(TurnRefHost(), raw);
    return std::make_pair(std::move(got.images), std::move(got.notes));
  };
}

}  // namespace vusk::control
