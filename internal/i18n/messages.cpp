/*
 * Picks this set's explanation for a provider's HTTP status; 401 and 403 share one text.
 */
#include "internal/i18n/messages.h"

namespace vusk::i18n {

std::string Messages::ProviderStatusMessage(int status) const {
  switch (status) {
    case 400:
      return ProviderErrBadRequest;
    case 401:
    case 403:
      return ProviderErrAuth;
    case 402:
      return ProviderErrInsufficientBalance;
    case 422:
      return ProviderErrUnprocessable;
    case 429:
      return ProviderErrRateLimited;
    case 500:
      return ProviderErrServer;
    case 503:
      return ProviderErrServerBusy;
    default:
      // For example, 404 and 502 have no explanation here.
      return "";
  }
}

}  // namespace vusk::i18n
