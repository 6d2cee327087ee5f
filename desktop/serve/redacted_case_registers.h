// Every case of this computer whose redaction is on, each with its folders (the case folder and
// the folder of its conversations) and its register, for every conversation that is not that
// case's own: the tabs' children get them at their start, before each turn and whenever a case
// changes (mid-turn too), and the desktop's own conversations (bots, the red team, titles) obey
// them through the process's installed copy.
//
// A case's register is built again only when its key (caseOutboundTermsKey) moved; a case whose
// switch or materials cannot be read keeps what it had, or is guarded with no words but its
// folders, never dropped.
//
//   RedactedCaseRegisters registers;
//   auto now = registers.refresh();
//   json::Value body = redactedCasesFor(*now, tab_root);   // POST /redacted-cases
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::desktop {

struct RedactedCasesSnapshot {
  std::string key;  // changes whenever any case's register may have
  uint64_t seq = 0;  // grows with every refresh: of two snapshots, the later one holds
  struct Case {
    std::string root;
    std::string key;  // changes whenever its register may have
    outbound::RedactedCase redacted;
  };
  std::vector<Case> cases;
};

class RedactedCaseRegisters {
 public:
  // Reads the registry and each case's switch again; a case's register is rebuilt only when it
  // may have changed. Never fails: what cannot be read keeps the case guarded.
  std::shared_ptr<const RedactedCasesSnapshot> refresh();

 private:
  struct Entry {
    std::string key;
    outbound::RedactedCase redacted;
  };
  std::mutex mu_;  // guards entries_, seq_ and the refresh itself
  std::map<std::string, Entry> entries_;  // by case root
  uint64_t seq_ = 0;
};

// What a conversation working in `own_root` obeys of the snapshot: every case but its own (its
// own guard comes with its profile). `own_root` may be empty.
json::Value redactedCasesFor(const RedactedCasesSnapshot& snapshot, std::string_view own_root);

// The case folders of those cases, for the shell commands of that conversation to be kept from:
// none that holds `own_root` itself.
std::vector<std::string> redactedFoldersFor(const RedactedCasesSnapshot& snapshot, std::string_view own_root);

// The redacted cases whose folders hold `root` without being it: a conversation working there is
// theirs for redaction, whatever it is registered as (a case nested in a redacted one).
std::vector<RedactedCasesSnapshot::Case> casesHolding(const RedactedCasesSnapshot& snapshot, std::string_view root);

// The same for this process: every case.
void installRedactedCases(const RedactedCasesSnapshot& snapshot);

}  // namespace vusk::desktop
