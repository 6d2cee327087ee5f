// Unpredictable identifiers from the kernel's secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace vusk {

// `bytes` random bytes as lower-case hexadecimal (twice as many digits).
Result<std::string> RandomHex(size_t bytes);

}  // namespace vusk
