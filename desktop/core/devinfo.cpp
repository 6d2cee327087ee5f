#include "desktop/core/devinfo.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "internal/base/strings.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

// The value of `key` in a "key<sep>value" line of a small system file, trimmed and unquoted.
std::string FieldOf(const std::string& path, std::string_view key, char sep) {
  fileutil::ReadOptions opts{.max_bytes = 1 << 20};
  auto text = fileutil::ReadRegularFile(path, opts);
  if (!text.ok()) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t at = line.find(sep);
    if (at == std::string_view::npos || TrimSpace(line.substr(0, at)) != key) continue;
    std::string_view value = TrimSpace(line.substr(at + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string PlatformOSVersion() {
  std::string name = FieldOf("/etc/os-release", "PRETTY_NAME", '=');
  if (name.empty()) name = FieldOf("/usr/lib/os-release", "PRETTY_NAME", '=');
  return name.empty() ? "Linux" : name;
}

std::string PlatformCPUName() { return FieldOf("/proc/cpuinfo", "model name", ':'); }

uint64_t PlatformRAMBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

DeviceInfo CollectDeviceInfo() {
  DeviceInfo d;
  d.osVersion = PlatformOSVersion();
  d.cpu = PlatformCPUName();
  cpu_set_t set;
  CPU_ZERO(&set);
  d.cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
  // Rounded to the nearest whole gibibyte.
  if (uint64_t bytes = PlatformRAMBytes(); bytes > 0) d.ramGb = static_cast<int64_t>((bytes + (1ull << 29)) >> 30);
  return d;
}

}  // namespace vusk::desktop
