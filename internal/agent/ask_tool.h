// The "ask" tool: the model puts multiple-choice questions to the user and gets the choices back
// as the tool's result. The questions go to the asker of the running call (the controller shows
// them and waits); without an interactive user the tool answers with a fixed fallback text.
#pragma once

#include <string>
#include <vector>

#include "internal/event/event.h"
#include "internal/tool/tool.h"

namespace vusk::agent {

class AskTool : public tool::Tool {
 public:
  std::string Description() const override;
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override;
  std::string Name() const override { return "ask"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
};

tool::ToolPtr NewAskTool();

// The result text for the model.
std::string FormatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

}  // namespace vusk::agent
