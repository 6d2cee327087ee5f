// A directory walk on several threads, for searches that look at every name of a large tree and
// put their answer in order afterwards (the recursive glob, the native content search). Folders
// are begun in walk order (the first pending one in walkOrderLess), so the work stays at the
// front of one walk. Like walkBelow it opens each folder
// below its parent's handle and never follows a symbolic link (only the root); folders that
// cannot be read (the root too) are passed over. The visitor runs on several threads at once, in no set
// order: it must be safe for that, and gets the number of the thread (below
// parallelWalkThreads()) so it can keep what it finds per thread without locks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/builtin/ignore_walk.h"

namespace vusk::builtin {

size_t parallelWalkThreads();

using ParallelVisitFunc =
    std::function<Visit(size_t thread, const std::string& path, std::string_view name, bool is_dir)>;

// Walks below `root`, a directory. kSkip on a directory leaves it unentered; kStop ends the walk
// soon (folders already begun may still report entries). A cancel or deadline of `ctx` ends it
// too and is returned.
Status walkBelowParallel(const Context& ctx, const std::string& root, const ParallelVisitFunc& visit);

// Whether `a` comes before `b` in the order of walkBelow (depth first, names in byte order):
// paths compared component by component.
bool walkOrderLess(std::string_view a, std::string_view b);

}  // namespace vusk::builtin
