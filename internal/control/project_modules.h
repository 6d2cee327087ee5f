// The source folders of a project, for the plan-execution brief: the first two levels of
// folders beneath the project's top that hold at least one file, skipping tool and build
// folders. Links are followed only to tell whether an entry is there; nothing is read.
#pragma once

#include <string>
#include <vector>

namespace vusk::control {

// The project's top is the first of `start` and its next two parents (never the file-system
// root) that holds go.mod, package.json or .git; its source folders, relative to it, in name
// order (a folder before the folders beneath it). Empty when no top is found.
std::vector<std::string> DetectProjectModules(const std::string& start);

// The folders beneath `root`, down to `depth` levels, that hold a file not starting with ".".
std::vector<std::string> ListSourceDirs(const std::string& root, int depth);

}  // namespace vusk::control
