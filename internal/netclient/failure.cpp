/*
 * Turns a failed transfer's kind and message into an error that carries a NetError detail on every
 * path, whichever transport reports it.
 */
#include "internal/netclient/failure.h"

#include <memory>

#include "internal/base/strings.h"
#include "internal/netclient/http_client.h"

namespace vusk::netclient {

Error NetFailure(std::string text, std::string code, bool timeout) {
  auto detail = std::make_shared<NetError>();
  detail->timeout = timeout;
  return Error::New(std::move(text), std::move(code)).WithDetail(detail);
}

Error TransferFailure(FailureKind kind, const std::string& text) {
  // Lowercased for the searches only; the error keeps the text as it came.
  const std::string lower = ToLowerASCII(text);
  switch (kind) {
    case FailureKind::kTimedOut:
      // The one kind that sets the timeout flag; its code stays empty.
      return NetFailure(text, "", true);
    case FailureKind::kPartial:
      // NetFailure takes no cause to wrap, so the detail is attached here.
      return Error::Wrap(text, UnexpectedEOF()).WithDetail(std::make_shared<NetError>());
    case FailureKind::kGotNothing:
      return NetFailure(text + ": EOF", std::string(kEOFCode));
    case FailureKind::kRecv:
    case FailureKind::kSend:
      // The wording decides, first match wins: "Connection reset by peer" gets kConnResetCode, so
      // rewording a transport's message can change the code.
      if (lower.find("reset") != std::string::npos) return NetFailure(text, std::string(kConnResetCode));
      if (lower.find("abort") != std::string::npos) return NetFailure(text, std::string(kConnAbortedCode));
      if (lower.find("unexpected eof") != std::string::npos || lower.find("connection died") != std::string::npos) {
        return Error::Wrap(text, UnexpectedEOF()).WithDetail(std::make_shared<NetError>());
      }
      return NetFailure(text);
    case FailureKind::kOther:
      break;
  }
  return NetFailure(text);
}

}  // namespace vusk::netclient
