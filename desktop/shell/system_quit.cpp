/*
 * A pending quit is one atomic flag, so several marks before a close count as a single request.
 */
#include "desktop/shell/system_quit.h"

#include <atomic>
#include <mutex>

namespace vusk::desktop {

namespace {

std::atomic<int> system_quit_requested{0};
std::once_flag hook_installed;

}  // namespace

void markSystemQuitRequested() { system_quit_requested.store(1, std::memory_order_release); }

bool consumeSystemQuitRequested() { return system_quit_requested.exchange(0, std::memory_order_acq_rel) != 0; }

// If `install` throws, the once flag stays unset and the next call runs its own.
void installSystemQuitHook(const std::function<void()>& install) { std::call_once(hook_installed, install); }

}  // namespace vusk::desktop
