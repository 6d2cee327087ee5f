// Asks an OpenAI-compatible endpoint which models it serves (GET <base>/models), for the settings
// screens and model pickers. The configuration tries several candidate URLs and moves on only
// when IsModelFetchEndpointMiss says the endpoint does not exist at one. The request honours the
// user's proxy settings like every other request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::openai {

// A non-200 answer: "fetch models: status <n>: <shortened body>".
struct ModelFetchStatusError : ErrorDetail {
  int Status = 0;
  std::string Body;
};

struct FetchModelsOptions {
  netclient::ProxySpec Proxy;  // empty: the environment's proxy
  std::chrono::milliseconds Timeout{10000};
};

// The non-empty model ids, sorted ascending (duplicates kept).
Result<std::vector<std::string>> FetchModels(const Context& ctx, std::string_view url, std::string_view api_key,
                                             const FetchModelsOptions& options = {});

// True for a ModelFetchStatusError with status 404 or 405 anywhere in the chain.
bool IsModelFetchEndpointMiss(const Error& err);

// Trimmed, and cut to 512 characters followed by "..." when longer.
std::string TruncateFetchBody(std::string_view body);

}  // namespace vusk::openai
