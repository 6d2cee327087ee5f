/*
 * Makes a short name for a session from its first user message and keeps it in a JSON file that
 * several processes may change. PreviewSessionFile extracts that message, GenerateTitle asks the
 * model for a title, and PreviewTitle merely shortens the text. TitleCache answers Get from
 * memory, while Put and Forget take `mu_`, then the file's lock, read the file again, change one
 * entry and write everything back. Methods ending in Locked expect `mu_` to be held.
 */
#include "internal/serve/titles.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/filelock.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/sessionfile/handoff.h"
#include "internal/sessionfile/listing.h"

namespace vusk::serve {
namespace {

constexpr size_t kTitleCacheMaxBytes = size_t{8} << 20;
constexpr size_t kSessionFileMaxBytes = size_t{256} << 20;
constexpr size_t kTitleInputRunes = 300;
// A reply longer than this is no title: the model ignored its limit, and reading stops.
constexpr size_t kTitleReplyBytes = 1024;
// A write of the cache waits this long at most for another server's.
constexpr std::chrono::milliseconds kTitleLockWait{2000};

// The first `n` code points of valid UTF-8 text and whether anything was cut.
std::pair<std::string, bool> FirstRunes(std::string_view text, size_t n) {
  // The end of the text is tested before the count, so exactly `n` code points are not a cut:
  // "abc" with 3 gives (abc, false), "abcd" gives (abc, true).
  size_t pos = 0;
  for (size_t count = 0; pos < text.size(); ++count) {
    if (count == n) return {std::string(text.substr(0, pos)), true};
    pos += static_cast<size_t>(DecodeRune(text, pos).second);
  }
  return {std::string(text), false};
}

// Removes one matching pair and trims again inside it. A lone quote stays, since the size check
// keeps it from counting as both ends.
std::string StripQuotes(std::string text) {
  text = std::string(TrimSpace(text));
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))) {
    text = std::string(TrimSpace(std::string_view(text).substr(1, text.size() - 2)));
  }
  return text;
}

}  // namespace

void TitleCache::LoadLocked() {
  if (loaded_) return;
  // Set before the read, so a missing or broken file is not tried again on every Get.
  loaded_ = true;
  ReadFileLocked();
}

void TitleCache::ReadFileLocked() {
  // Cleared first, so entries gone from the disk go here too and each early return leaves an empty
  // cache.
  entries_.clear();
  auto text = fileutil::ReadRegularFile(dir_ + "/" + std::string(kTitleCacheName),
                                        {.max_bytes = kTitleCacheMaxBytes, .follow_links = false});
  if (!text.ok()) return;
  auto parsed = json::Parse(*text, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const json::Value& v = it.value();
    if (!v.is_object()) continue;
    // A member that is missing or of the wrong type keeps its default, an empty title or 0.
    Entry e;
    if (auto t = v.find("title"); t != v.end() && t->is_string()) e.title = t->get<std::string>();
    if (auto m = v.find("mod"); m != v.end() && m->is_number_integer()) e.mod = m->get<int64_t>();
    entries_[it.key()] = std::move(e);
  }
}

// Another server on this folder (a second window) writes the same file: every change is made to
// the file as it is now, under its lock, so neither puts back what the other took out.
std::optional<config::FileLock> TitleCache::LockFileLocked() {
  // Without the lock the callers give up their change, and memory stays as it was.
  auto lock = config::FileLock::Acquire(dir_ + "/" + std::string(kTitleCacheName), kTitleLockWait);
  if (!lock.ok()) {
    log::Warn("serve", "title cache lock failed", {{"err", lock.error().Text()}});
    return std::nullopt;
  }
  loaded_ = true;
  ReadFileLocked();
  // The caller's local variable keeps the lock until its method returns, which covers the write as
  // well.
  return std::move(*lock);
}

// Looks at memory only, so a title another process wrote shows up after the next Put or Forget
// here.
std::optional<std::string> TitleCache::Get(const std::string& name, int64_t mod) {
  std::lock_guard lock(mu_);
  LoadLocked();
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.mod != mod) return std::nullopt;
  return it->second.title;
}

int64_t SessionFileModNano(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void TitleCache::Put(const std::string& name, const std::string& title, int64_t mod) {
  std::lock_guard lock(mu_);
  const std::string path = dir_ + "/" + name;
  auto file_lock = LockFileLocked();
  if (!file_lock) return;
  // Checked after the wait for the lock, when the session may have changed. A deleted file reads
  // as 0 and so fails to match the time its title was made for.
  if (SessionFileModNano(path) != mod || sessionfile::IsCleanupPending(path)) return;
  entries_[name] = {title, mod};
  WriteLocked();
}

void TitleCache::Forget(const std::string& path) {
  // Compared as text, without asking the disk: "/s/./a" and "/s/a" are the same, links are not
  // resolved.
  const std::filesystem::path file = std::filesystem::path(path).lexically_normal();
  if (file.parent_path() != std::filesystem::path(dir_).lexically_normal()) return;
  std::lock_guard lock(mu_);
  auto file_lock = LockFileLocked();
  if (!file_lock) return;
  if (entries_.erase(file.filename().string()) > 0) WriteLocked();
}

void TitleCache::WriteLocked() {
  json::Value all = json::Value::object();
  for (const auto& [key, e] : entries_) all[key] = json::Value{{"title", e.title}, {"mod", e.mod}};
  auto text = json::Write(all);
  if (!text.ok()) return;
  // Titles are made from privileged text: readable by the owner only.
  if (Status st = fileutil::AtomicWriteFile(dir_ + "/" + std::string(kTitleCacheName), *text, 0600); !st.ok()) {
    log::Warn("serve", "title cache write failed", {{"err", st.error().Text()}});
  }
}

std::pair<std::string, int64_t> PreviewSessionFile(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kSessionFileMaxBytes, .follow_links = false});
  if (!text.ok()) return {"", 0};
  std::string first;
  int64_t turns = 0;
  std::istringstream in(std::move(*text));
  for (std::string line; std::getline(in, line);) {
    if (TrimSpace(line).empty()) continue;
    auto v = json::Parse(line, {.allow_duplicate_keys = true});
    // Ends the count but keeps what was found: two user messages before a half-written line still
    // give 2.
    if (!v.ok() || !v->is_object()) break;
    auto role = v->find("role");
    if (role == v->end() || !role->is_string() || role->get<std::string>() != "user") continue;
    ++turns;
    // A user message without usable text counts as a turn, and the next one may supply the
    // preview.
    if (first.empty()) {
      auto content = v->find("content");
      if (content != v->end() && content->is_string()) first = sessionfile::UserPreviewText(content->get<std::string>());
    }
  }
  return {first, turns};
}

std::string PreviewTitle(const std::string& text) {
  auto [head, cut] = FirstRunes(text, 50);
  if (!cut) return text;
  // 47 code points and three dots make 50 again, the longest text that is returned uncut.
  return FirstRunes(text, 47).first + "...";
}

std::string GenerateTitle(const Context& ctx, provider::Provider* title_model, const std::string& first) {
  if (title_model == nullptr || TrimSpace(first).empty()) return "";
  auto [input, cut] = FirstRunes(first, kTitleInputRunes);
  if (cut) input += "...";
  provider::Request request;
  request.Messages = {{.Role = provider::kRoleSystem, .Content = std::string(kTitlePrompt)},
                      {.Role = provider::kRoleUser, .Content = input}};
  request.MaxTokens = 20;
  auto stream = title_model->Stream(ctx, request);
  if (!stream.ok()) return "";
  std::string text;
  while (auto chunk = stream->Recv()) {
    // An error discards the text received so far, whereas a stream that just ends leaves it as the
    // title.
    if (chunk->Type == provider::ChunkError) return "";
    if (chunk->Type == provider::ChunkText) text += chunk->Text;
    // Tested after each chunk is added, so at most one chunk goes past the limit.
    if (text.size() > kTitleReplyBytes) return "";
    if (chunk->Type == provider::ChunkDone) break;
  }
  return StripQuotes(std::move(text));
}

}  // namespace vusk::serve
