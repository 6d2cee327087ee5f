/*
 * Keeps the window's geometry in one JSON file. Saving writes the fields as they stand; the checks
 * sit on the loading side, which rejects wrong types, turns sizes that are too small into 0 and
 * gives nothing when no number is left.
 */
#include "desktop/shell/window_state.h"

#include <filesystem>

#include "internal/base/json.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

// A saved state is five small numbers; anything larger is not ours.
constexpr size_t kMaxWindowStateBytes = 64 << 10;

// Reads 64 bits first, so a number outside int, such as 3000000000, becomes 0 instead of being cut
// to its low bits.
int IntField(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return 0;
  const int64_t v = it->get<int64_t>();
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}

}  // namespace

std::string windowStatePath(const std::string& support_dir) {
  return (std::filesystem::path(support_dir) / "desktop-window.json").string();
}

std::optional<DesktopWindowState> loadWindowState(const std::string& support_dir) {
  auto text = fileutil::ReadRegularFile(windowStatePath(support_dir), {.max_bytes = kMaxWindowStateBytes});
  if (!text.ok()) return std::nullopt;
  auto doc = json::Parse(*text, {.allow_duplicate_keys = true});
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  // Absent and null fields pass and later read as 0; a wrong type, such as "800" or 800.5, rejects
  // the whole record.
  for (const char* key : {"width", "height", "x", "y"}) {
    auto it = doc->find(key);
    if (it != doc->end() && !it->is_null() && !it->is_number_integer()) return std::nullopt;
  }
  auto max = doc->find("maximised");
  if (max != doc->end() && !max->is_null() && !max->is_boolean()) return std::nullopt;
  DesktopWindowState s{.width = IntField(*doc, "width"),
                       .height = IntField(*doc, "height"),
                       .x = IntField(*doc, "x"),
                       .y = IntField(*doc, "y"),
                       .maximised = max != doc->end() && max->is_boolean() && max->get<bool>()};
  // Each side is judged alone: 399 by 600 loads as 0 by 600.
  if (s.width < 400) s.width = 0;
  if (s.height < 300) s.height = 0;
  // So 200 by 100 at 0,0 gives none, even when maximised is true, while the same size at 5,0 keeps
  // its position.
  if (s.width == 0 && s.height == 0 && s.x == 0 && s.y == 0) return std::nullopt;
  return s;
}

Status SaveWindowState(const std::string& support_dir, const DesktopWindowState& state) {
  // The write creates a missing folder with 0755, as a file of mode 0644 asks.
  json::Value doc = {{"width", state.width},
                     {"height", state.height},
                     {"x", state.x},
                     {"y", state.y},
                     {"maximised", state.maximised}};
  const std::string bytes = VUSK_TRY(json::Write(doc));
  VUSK_TRY(fileutil::AtomicWriteFile(windowStatePath(support_dir), bytes, 0644));
  return fileutil::SyncDirectory(support_dir);
}

}  // namespace vusk::desktop
