// The read-only views of a tab's status bar and header: context usage, the provider's balance,
// the background jobs and the tab's meta record. While the tab's serve child holds the session,
// usage and jobs come from the child (its context and status routes), not from the in-process
// controller whose session is stale. None of them fails: a missing tab or controller gives the
// empty form of the record.
#pragma once

namespace vusk::desktop {

class App;

// ContextUsage, Balance, Jobs and Meta, each also as ...ForTab taking a tab id.
void registerTabStatusMethods(App& app);

}  // namespace vusk::desktop
