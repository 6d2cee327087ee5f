// The machine description that crash reports carry and the system version of the start-up ping.
#pragma once

#include <cstdint>
#include <string>

namespace vusk::desktop {

struct DeviceInfo {
  std::string osVersion;  // left out when empty
  std::string cpu;        // left out when empty
  int64_t cores = 0;      // always written
  int64_t ramGb = 0;      // left out when 0
};

// The distribution's name and version from os-release ("Debian GNU/Linux 12 (bookworm)"), or
// "Linux" when it cannot be read.
std::string PlatformOSVersion();
// The processor's model name, empty when unknown.
std::string PlatformCPUName();
// Installed memory in bytes, 0 when unknown.
uint64_t PlatformRAMBytes();
DeviceInfo CollectDeviceInfo();

}  // namespace vusk::desktop
