// The record checks of a file being read: each record's table validator on its key and text.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::domainstore {

struct RecordCheck {
  const std::string* table;
  const std::string* key;
  const std::string* record;
  const Validator* validator;
  Decoding* kept;  // receives what the validator keeps with KeepDecoded
};

// Runs the checks in order and stops at the first that fails. With `shared` (validators that
// may run on several threads at once) a long list is shared among threads; the result is the
// same: the error of the first failing check in the list's order.
Status runRecordChecks(const std::vector<RecordCheck>& checks, bool shared);

}  // namespace vusk::domainstore
