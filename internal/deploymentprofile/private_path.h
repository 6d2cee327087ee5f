// Checks of the folders and files inside a profile root, all made without following links.
#pragma once

#include <string>

namespace vusk::deploymentprofile {

// Resolving every symbolic link of `path` gives `path` itself.
bool ResolvesToItself(const std::string& path);
// An absolute, cleaned path other than "/", reached without links, that is a folder owned by
// this user giving nothing to group or others.
bool PrivateFolder(const std::string& path);
// Reached without links and, not following a final link, a regular file.
bool PlainRegularFile(const std::string& path);

}  // namespace vusk::deploymentprofile
