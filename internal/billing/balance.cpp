/*
 * Asks a provider's balance endpoint over HTTP and turns the JSON answer into a short text such as
 * "¥110.00". FetchWithClient sends one request, reads at most 64 KiB of the answer and gives a 200
 * body to Decode; Display then picks one entry and joins its Symbol to the trimmed total. Amounts
 * stay text from the answer to the display, so nothing is rounded. No state is kept between calls.
 */
#include "internal/billing/balance.h"

#include <fmt/format.h>

#include <cctype>

#include "internal/base/json.h"

namespace vusk::billing {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A missing or null field reads as an empty string, so a sparse entry still decodes; a number or
// other type fails the whole answer.
Result<std::string> TextField(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New(fmt::format("{} is not a string", key));
  return it->get<std::string>();
}

Result<Balance> Decode(std::string_view body) {
  json::ReadOptions ropts;
  ropts.allow_duplicate_keys = true;
  auto v = VUSK_TRY(json::Parse(body, ropts));
  if (!v.is_object()) return Error::New("answer is not an object");
  Balance b;
  if (auto it = v.find("is_available"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("is_available is not a flag");
    b.Available = it->get<bool>();
  }
  if (auto it = v.find("balance_infos"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("balance_infos is not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return Error::New("balance entry is not an object");
      Info info;
      info.Currency = VUSK_TRY(TextField(e, "currency"));
      info.TotalBalance = VUSK_TRY(TextField(e, "total_balance"));
      info.GrantedBalance = VUSK_TRY(TextField(e, "granted_balance"));
      info.ToppedUpBalance = VUSK_TRY(TextField(e, "topped_up_balance"));
      b.Infos.push_back(std::move(info));
    }
  }
  return b;
}

}  // namespace

Result<std::shared_ptr<netclient::HttpClient>> NewBalanceClient(const netclient::ProxySpec& spec) {
  netclient::TransportOptions opts;
  opts.Timeout = std::chrono::seconds(12);
  return netclient::NewHTTPClient(spec, opts);
}

Result<std::optional<Balance>> FetchWithClient(const Context& ctx, netclient::HttpClient* client,
                                               std::string_view url, std::string_view api_key) {
  if (Trim(url).empty()) return std::optional<Balance>();
  // Declared outside the branch because `client` is a bare pointer: the fallback has to live until
  // the request is done.
  std::shared_ptr<netclient::HttpClient> fallback;
  if (client == nullptr) {
    fallback = VUSK_TRY(NewBalanceClient(netclient::ProxySpec{}));
    client = fallback.get();
  }
  netclient::HttpRequest req;
  req.URL = std::string(url);
  req.Headers.emplace_back("Accept", "application/json");
  if (!api_key.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  auto resp = VUSK_TRY(client->Do(ctx, req));
  auto body = netclient::ReadAll(*resp, 64 * 1024);
  int status = resp->Status();
  // Closed before the body's result is looked at, so the error returns below leave no open
  // response.
  resp->Close();
  if (!body.ok()) return body.error();
  if (status != 200) {
    // WithoutKeys is given the request so that a key sent with it and echoed back does not reach
    // the error text. Trim returns a view into that temporary string, which lives until the whole
    // expression ends. A 401 with " denied \n" gives "balance: status 401: denied".
    return Error::New(fmt::format("balance: status {}: {}", status, Trim(netclient::WithoutKeys(*body, req))),
                      status == 401 || status == 403 ? kKeyRefusedCode : kProviderAnswerCode);
  }
  auto decoded = Decode(*body);
  if (!decoded.ok()) return Error::Wrap("balance: decode", decoded.error(), kProviderAnswerCode);
  return std::optional<Balance>(std::move(*decoded));
}

std::string Symbol(std::string_view currency) {
  if (currency.empty()) return "";
  std::string up = Upper(currency);
  if (up == "CNY" || up == "RMB") return "¥";
  if (up == "USD") return "$";
  return std::string(currency) + " ";
}

std::string Display(const std::optional<Balance>& balance) {
  if (!balance || balance->Infos.empty()) return "";
  // The first entry stands unless a CNY one follows: with USD 5.00 and then cny 35.20 the loop
  // moves on and the text is "¥35.20".
  const Info* pick = &balance->Infos.front();
  for (const auto& info : balance->Infos) {
    if (Upper(info.Currency) == "CNY") {
      pick = &info;
      break;
    }
  }
  return Symbol(pick->Currency) + std::string(Trim(pick->TotalBalance));
}

}  // namespace vusk::billing
