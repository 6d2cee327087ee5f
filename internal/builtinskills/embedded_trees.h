// The byte tables of the generated source (embedded_trees.cpp in the build folder).
#pragma once

#include <span>

#include "internal/builtinskills/builtinskills.h"

namespace vusk::builtinskills::detail {

std::span<const EmbeddedFile> legal_tree();
std::span<const EmbeddedFile> marketing_tree();

}  // namespace vusk::builtinskills::detail
