/*
 * Builds linked error chains and answers questions about them. Each factory fills a fresh node,
 * then hands it to an Error that sees it only as const, so copies can share it. Text, Has and
 * FirstCode walk from the outermost link towards the root cause.
 */
#include "internal/base/error.h"

namespace vusk {

Error Error::New(std::string message, std::string code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node->code = std::move(code);
  return Error(std::move(node));
}

Error Error::Wrap(std::string context, Error cause, std::string code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(context);
  node->code = std::move(code);
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(node));
}

Error Error::WithCause(std::string full_text, Error cause, std::string code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(full_text);
  node->code = std::move(code);
  node->text_includes_cause = true;
  node->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(node));
}

std::string Error::Text() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The separator needs text on both sides, so a link with empty text leaves no stray ": ".
    if (!out.empty() && !e->node_->text.empty()) out += ": ";
    out += e->node_->text;
    if (e->node_->text_includes_cause) break;
  }
  return out;
}

bool Error::Has(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code == code) return true;
  }
  return false;
}

std::string Error::FirstCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->node_->code.empty()) return e->node_->code;
  }
  return {};
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  // Copies the node instead of changing it, because other Errors may share it; the cause pointer
  // is shared, not cloned.
  auto node = std::make_shared<Node>(*node_);
  node->detail = std::move(detail);
  return Error(std::move(node));
}

}  // namespace vusk
