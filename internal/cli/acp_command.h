// `vusk acp`: the program as an Agent Client Protocol agent for an editor, serving the protocol
// over standard input and output until the editor closes the input or the user interrupts. The
// factory builds each session's controller through the assembly and describes the model and
// effort choices a session may switch to; every call reads the configuration afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/service.h"
#include "internal/config/config.h"

namespace vusk::cli {

class AcpFactory : public acp::Factory {
 public:
  explicit AcpFactory(std::string model) : model_(std::move(model)) {}
  Result<std::shared_ptr<control::Controller>> NewSession(const Context& ctx,
                                                          const acp::SessionParams& params) override;
  Result<acp::SessionConfigState> ConfigState(const Context& ctx,
                                              const acp::SessionConfigStateParams& params) override;
  // The global session directory, whatever the editor's working directory.
  std::string SessionDir() const override;

 private:
  std::string model_;  // --model: used when a session asks for no model
};

// Every usable provider's chat models as "<provider>/<model>" choices, with matching model
// descriptions in the same order; nothing without a configuration.
std::pair<std::vector<acp::ConfigSelectOption>, std::vector<acp::ModelInfo>> acpModelOptions(
    const config::Config* cfg);
// One choice per level: "xhigh" is shown "XHigh", others with a capital first letter.
std::vector<acp::ConfigSelectOption> acpEffortOptions(const std::vector<std::string>& levels);
// The first string that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(const std::vector<std::string>& values);

int acpCommand(const std::vector<std::string>& args, std::string_view version);

}  // namespace vusk::cli
