// The Secret Service (the Linux keychain): generic password items found by their "service" and
// "account" attributes. libsecret is opened at the first use, never linked, so that commands
// which never touch the keychain do not load GLib's libraries.
//
// Every call waits at most `timeout`: a locked collection may wait for a prompt nobody sees,
// and a call that has not ended soon after its cancellation is given up (and says so).
//
//   auto put = config::keyringStore("vusk-halvane-auth", account, "label", record, 5s);
//   if (!put.ok()) ...  // put.unavailable: no Secret Service could be reached
#pragma once

#include <chrono>
#include <string>

#include "internal/config/migrate.h"

namespace vusk::config {

// The outcome of a store or a clear.
struct KeyringOutcome {
  bool unavailable = false;  // no Secret Service could be reached, or it refused
  bool timed_out = false;    // ... because it did not answer in time
  bool removed = false;      // a clear found an item to remove
  bool ok() const { return !unavailable; }
};

// Whether a session bus and libsecret are there to ask at all.
bool keyringReachable();

// The item's secret; found only when it is not empty.
KeyringAnswer keyringLookup(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout = kKeyringLookupTimeout);
// Creates or replaces the item in the default collection.
KeyringOutcome keyringStore(const std::string& service, const std::string& account,
                            const std::string& label, const std::string& secret,
                            std::chrono::milliseconds timeout = kKeyringLookupTimeout);
// Removes every item with these attributes; none there is no failure.
KeyringOutcome keyringClear(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout = kKeyringLookupTimeout);

}  // namespace vusk::config
