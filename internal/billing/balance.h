// The remaining credit of a model provider account, read from a balance endpoint in DeepSeek's
// format and formatted for display. The controller asks it under a 12 s time-out; a blank URL
// means the feature is off and is not an error. Requests honour the user's proxy settings when
// the caller passes a client built from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::billing {

struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;
};

struct Balance {
  bool Available = false;
  std::vector<Info> Infos;
};

// The codes of a balance query's failure that the provider itself answered: a 401 or 403 is the
// key refused; any other answer (another status, a body that is no balance) says nothing about
// the key. A failure with neither code never reached the provider (connection, time-out).
inline constexpr char kKeyRefusedCode[] = "balance_key_refused";
inline constexpr char kProviderAnswerCode[] = "balance_provider_answer";

// No client: the environment's proxy with a 12 s overall time-out.
Result<std::optional<Balance>> FetchWithClient(const Context& ctx, netclient::HttpClient* client,
                                               std::string_view url, std::string_view api_key);
// A client for balance queries under the user's proxy settings (12 s overall time-out).
Result<std::shared_ptr<netclient::HttpClient>> NewBalanceClient(const netclient::ProxySpec& spec);

// The CNY entry (or the first) as symbol + total; empty without entries.
std::string Display(const std::optional<Balance>& balance);
std::string Symbol(std::string_view currency);

}  // namespace vusk::billing
