// The errors of a failed transfer, the same whichever transport carried it: callers tell a
// dropped connection (worth a retry) from a time-out or a refusal by the codes set here.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::netclient {

// What ended a transfer, as far as a caller must tell.
enum class FailureKind {
  kTimedOut,    // a time-out of the transport
  kPartial,     // the body ended before its announced length
  kGotNothing,  // the connection closed before any byte of the answer
  kRecv,        // reading from the connection failed
  kSend,        // writing to it failed
  kOther,       // refused, unresolved, TLS ...
};

// An error of the network layer with the NetError detail.
Error NetFailure(std::string text, std::string code = {}, bool timeout = false);

// `text` as the failure of `kind`: a reset or abort while reading or writing gets its code,
// an early end is "unexpected EOF", nothing at all is an EOF.
Error TransferFailure(FailureKind kind, const std::string& text);

}  // namespace vusk::netclient
