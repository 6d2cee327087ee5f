#include "internal/tool/builtin/stored_keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>

#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::builtin {
namespace {

Error Refusal(std::string_view path) {
  return Error::New(std::string(path) +
                    " holds the stored API keys; no tool reads, changes or lists it — keys are "
                    "managed in the settings, never by the model");
}

}  // namespace

Status refuseStoredKeyFile(std::string_view path) {
  if (!StoredKeyFiles::Current().Holds(path)) return Ok();
  return Refusal(path);
}

Status refuseStoredKeyDescriptor(int fd, std::string_view path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fileutil::OsError("stat", std::string(path), errno);
  if (StoredKeyFiles::Current().HoldsOpened(st)) return Refusal(path);
  return Ok();
}

Result<std::string> readRegularNonKeyFile(const std::string& path, std::size_t max_bytes) {
  if (max_bytes == 0) max_bytes = fileutil::kMaxWholeFileBytes;
  fileutil::UniqueFd fd = VUSK_TRY(fileutil::OpenRegularFile(path, {.max_bytes = max_bytes}));
  VUSK_TRY(refuseStoredKeyDescriptor(fd.get(), path));
  return fileutil::ReadAllCapped(fd.get(), max_bytes, path);
}

size_t dropLinesOfFiles(std::vector<std::string>* lines,
                        const std::function<bool(std::string_view path)>& drop) {
  std::map<std::string, bool, std::less<>> seen;
  auto dropped = [&](std::string_view path) {
    auto it = seen.find(path);
    if (it == seen.end()) it = seen.emplace(std::string(path), drop(path)).first;
    return it->second;
  };
  return std::erase_if(*lines, [&](const std::string& line) {
    // The file name ends at a ":<line number>:"; a name may hold such a run itself.
    for (size_t i = line.find(':'); i != std::string::npos; i = line.find(':', i + 1)) {
      size_t j = i + 1;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      if (j > i + 1 && j < line.size() && line[j] == ':' && dropped(line.substr(0, i))) return true;
    }
    return false;
  });
}

void dropStoredKeyLines(std::vector<std::string>* lines) {
  const StoredKeyFiles keys = StoredKeyFiles::Current();
  dropLinesOfFiles(lines, [&](std::string_view path) { return keys.Holds(path); });
}

void dropHidden(tool::Gate& gate, std::vector<std::string>* lines) {
  dropLinesOfFiles(lines, [&](std::string_view path) { return gate.Hides(path); });
}

size_t dropKeptFromReading(tool::Gate& gate, std::vector<std::string>* lines) {
  return dropLinesOfFiles(lines, [&](std::string_view path) { return gate.KeepsFromReading(path); });
}

}  // namespace vusk::builtin
