// What a controller falls back on when its options leave a turn's sources unset: the kernel's
// random source for the billing identifier of a turn, and the reference resolver and image
// preparer over the workspace and the connected tool servers (Controller::DefaultRefResolver and
// Controller::DefaultImagePreparer, defined in turn_defaults.cpp).
#pragma once

#include <cstddef>

namespace vusk::control {

// Fills the buffer from the kernel's random source (getrandom); false when it fails.
bool SystemRandom(unsigned char* out, size_t n);

}  // namespace vusk::control
