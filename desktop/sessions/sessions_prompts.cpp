/*
 * Collects the user prompts from session files and hands them out in pages. PromptHistory::Scan
 * keeps a tape, which is a fixed session order plus the prompts of the files read so far, and
 * walks it with a session index and an offset into that session's list. Files are read only when a
 * page reaches them, through entriesForSession and ScanFile, and are then served from the tape.
 * Order by time holds within one session; between sessions the order of the tape decides. The
 * cursor given to the caller packs the nonce, index and offset, and counts only while the tape
 * with that nonce lives.
 */
#include "desktop/sessions/sessions_prompts.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDefaultPage = 50;
constexpr size_t kMaxPage = 200;
// A session file read for its prompts: never more than this, whatever sits under the name.
constexpr uintmax_t kMaxFileBytes = 256ull << 20;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no padding. The byte "a" (01100001) gives 011000 = 24, "Y", and the two bits left over
// are filled up to 010000 = 16, "Q", so the result is "YQ". Old bits shifted out at the top of acc
// have been written already, and unsigned overflow is well defined.
std::string Base64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

// Reverses Base64URL: "YQ" gives 24 and 16, so acc is 1552, and 1552 >> 4 is 97, "a". The four
// filler bits left at the end are dropped. Padding signs are not in the alphabet and make the
// whole text invalid.
std::optional<std::string> FromBase64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::strchr(kB64, c);
    // strchr also finds the terminating zero of kB64, so a zero character in the input has to be
    // refused by itself.
    if (c == '\0' || at == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The unit follows from the size: from 1e18 nanoseconds, from 1e15 microseconds, from 1e11
// milliseconds, from 1e9 seconds. So 1700000000 and 1700000000000000 both become 1700000000000.
// Anything smaller is refused, and the caller then tries another source for the time.
std::optional<int64_t> ScaleInt(int64_t n) {
  if (n <= 0) return std::nullopt;
  if (n >= 1000000000000000000LL) return n / 1000000;
  if (n >= 1000000000000000LL) return n / 1000;
  if (n >= 100000000000LL) return n;
  if (n >= 1000000000LL) return n * 1000;
  return std::nullopt;
}

std::optional<int64_t> ScaleFloat(double f) {
  // Written as !(f > 0) so that NaN, for which every comparison is false, is refused as well.
  if (!(f > 0) || !std::isfinite(f)) return std::nullopt;
  if (f >= 1e18) return static_cast<int64_t>(f / 1e6);
  if (f >= 1e15) return static_cast<int64_t>(f / 1e3);
  if (f >= 1e11) return static_cast<int64_t>(f);
  // Multiplied before the cast, so fractions of a second survive: 1700000000.5 becomes
  // 1700000000500.
  if (f >= 1e9) return static_cast<int64_t>(f * 1000);
  return std::nullopt;
}

int64_t Millis(sessionfile::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The time for prompts whose line carries none: the update time of the branch metadata if it is
// set, else the file's modification time, else 0.
int64_t FallbackMillis(const std::string& path) {
  if (auto meta = sessionfile::LoadBranchMeta(path); meta.ok() && meta->second && !meta->first.UpdatedAt.IsZero()) {
    return Millis(meta->first.UpdatedAt.ToSystem());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Returns "" both for an absent key and for a value that is not a string, so callers need only
// test for empty. ScanFile makes sure first that v is an object.
std::string Field(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : "";
}

// Sort order with the newest first. Prompts without a time of their own share the file's fallback
// time, so turn has to decide between them; since no two entries of a file have the same turn, the
// result does not depend on std::sort being unstable.
bool Newer(const PromptHistoryEntry& a, const PromptHistoryEntry& b) {
  if (a.at != b.at) return a.at > b.at;
  if (a.sessionPath == b.sessionPath) return a.turn > b.turn;
  return a.sessionPath > b.sessionPath;
}

// The prompts of one session file, newest first.
Result<std::vector<PromptHistoryEntry>> ScanFile(const std::string& path,
                                                 const SessionDisplayResolver& resolve) {
  struct stat st;
  // Tested before the open, because opening a FIFO for reading would wait for a writer. A missing
  // file counts as one without prompts, not as an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::vector<PromptHistoryEntry>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path);
  const int64_t fallback = FallbackMillis(path);
  std::vector<PromptHistoryEntry> out;
  std::string line;
  uintmax_t read = 0;
  while (read < kMaxFileBytes && std::getline(in, line)) {
    read += line.size() + 1;
    if (TrimSpace(line).empty()) continue;
    auto v = json::Parse(line, {.max_bytes = 64 << 20, .allow_duplicate_keys = true});
    if (!v.ok()) break;  // a malformed line ends the file; what came before stays
    // Valid JSON that is no object is passed over and reading goes on, unlike a malformed line.
    if (!v->is_object()) continue;
    std::string kind = Field(*v, "kind");
    // A prompt comes in two forms: an event whose kind, or else type, is "user.message" with its
    // words in "text", or a message with role "user" and its words in "content".
    if (kind.empty()) kind = Field(*v, "type");
    std::string candidate;
    if (kind == "user.message") {
      candidate = Field(*v, "text");
    } else if (Field(*v, "role") == "user") {
      candidate = Field(*v, "content");
    }
    if (candidate.empty()) continue;
    const std::string text(TrimSpace(resolve(candidate)));
    // Tested on the resolved text, so a prompt also drops out when the resolver leaves nothing of
    // it.
    if (text.empty() || control::IsSyntheticUserMessage(text)) continue;
    int64_t at = fallback;
    // The first key with a readable time wins. A key that is present but unreadable does not stop
    // the search, and the fallback stays if none can be read.
    for (const char* key :
         {"time", "timestamp", "createdAt", "created_at", "updatedAt", "updated_at"}) {
      if (auto it = v->find(key); it != v->end()) {
        if (auto ms = parseJSONTimestampMillis(*it)) {
          at = *ms;
          break;
        }
      }
    }
    // turn is the number of prompts kept before this one in file order. It has to be taken here,
    // before the sort; skipped lines do not count.
    out.push_back({text, at, path, static_cast<int64_t>(out.size())});
  }
  std::sort(out.begin(), out.end(), Newer);
  return out;
}

}  // namespace

std::optional<int64_t> parseJSONTimestampMillis(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) {
    // Such a value does not fit into int64_t, so it is scaled as a double.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) {
      return ScaleFloat(static_cast<double>(value.get<uint64_t>()));
    }
    return ScaleInt(value.get<int64_t>());
  }
  if (value.is_number_float()) return ScaleFloat(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = TrimSpace(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  // The number must use up the whole text. For "2024-05-01T00:00:00Z" the parse stops after 2024,
  // so the text goes on to the RFC 3339 reader instead of being taken for a number.
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      ec == std::errc() && end == s.data() + s.size()) {
    return ScaleInt(n);
  }
  double f = 0;
  // Also takes whole numbers too large for int64_t, which the parse above reports as out of range.
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
      ec == std::errc() && end == s.data() + s.size()) {
    return ScaleFloat(f);
  }
  auto t = ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string encodePromptHistoryCursor(const std::string& nonce, int64_t session, int64_t offset) {
  const json::Value v{{"n", nonce}, {"s", session}, {"o", offset}};
  return Base64URL(json::Write(v).value_or("{}"));
}

// Gives nothing for text that is not base64 of a JSON object. Missing fields keep their defaults,
// and negative positions become 0, which Scan relies on when it casts them to size_t.
std::optional<PromptHistoryCursor> decodePromptHistoryCursor(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto raw = FromBase64URL(TrimSpace(text));
  if (!raw) return std::nullopt;
  auto v = json::Parse(*raw, {.max_bytes = 4096});
  if (!v.ok() || !v->is_object()) return std::nullopt;
  PromptHistoryCursor c;
  if (auto it = v->find("n"); it != v->end() && it->is_string()) c.nonce = it->get<std::string>();
  if (auto it = v->find("s"); it != v->end() && it->is_number_integer())
    c.session = std::max<int64_t>(0, *it);
  if (auto it = v->find("o"); it != v->end() && it->is_number_integer())
    c.offset = std::max<int64_t>(0, *it);
  return c;
}

// Drops the session order and the cached prompts together. The next Scan builds a tape with a new
// nonce, so cursors from before no longer match and paging starts again at the top.
void PromptHistory::invalidate() {
  std::lock_guard lock(mu_);
  tape_.reset();
}

// Needs tape_ to be set and mu_ to be held, both of which Scan sees to. The list is returned as a
// copy.
Result<std::vector<PromptHistoryEntry>> PromptHistory::entriesForSession(
    size_t index, const ResolverFor& resolver_for, const Accessible& accessible) {
  if (index >= tape_->sessions.size()) return std::vector<PromptHistoryEntry>{};
  const std::string& path = tape_->sessions[index];
  if (auto it = tape_->loaded.find(path); it != tape_->loaded.end()) return it->second;
  // Creates the empty list at once, so a file that no longer exists is remembered as empty for the
  // life of the tape.
  auto& cached = tape_->loaded[path];
  std::error_code ec;
  if (!fs::exists(path, ec)) return cached;
  // Another account's session in a shared folder is skipped, never an error.
  if (accessible && !accessible(path)) return cached;
  // Stays in use when no resolver_for is given or when it fails; a failure is logged and the
  // prompts are still read.
  SessionDisplayResolver resolve = strippingSessionDisplayResolver();
  if (resolver_for) {
    auto made = resolver_for(path);
    if (made.ok()) {
      resolve = *made;
    } else {
      log::Warn("desktop", "vusk: prompt history display resolver unavailable",
                {{"code", std::string(made.error().FirstCode())}});
    }
  }
  auto scanned = ScanFile(path, resolve);
  if (!scanned.ok()) return scanned.error();
  cached = std::move(*scanned);
  return cached;
}

Result<json::Value> PromptHistory::Scan(std::string_view request, const std::string& dir,
                                        const std::string& current_path,
                                        const ResolverFor& resolver_for,
                                        const Accessible& accessible) {
  std::string nonce, cursor;
  int64_t limit = 0;
  bool legacy = false;
  const std::string_view trimmed = TrimSpace(request);
  if (!trimmed.empty()) {
    // A request is a JSON object with nonce, cursor and limit, or a bare nonce. Text that starts
    // with "{" but does not parse is treated as a bare nonce too.
    auto v = trimmed.starts_with("{") ? json::Parse(trimmed, {.max_bytes = 1 << 16})
                                      : Result<json::Value>(Error::New(""));
    if (v.ok() && v->is_object()) {
      if (auto it = v->find("nonce"); it != v->end() && it->is_string())
        nonce = it->get<std::string>();
      if (auto it = v->find("cursor"); it != v->end() && it->is_string())
        cursor = it->get<std::string>();
      if (auto it = v->find("limit"); it != v->end() && it->is_number_integer())
        limit = it->get<int64_t>();
    } else {
      legacy = true;
      nonce = std::string(trimmed);
    }
  }
  // Held until the page is finished, file reading included, so no other Scan or invalidate can
  // replace the tape halfway.
  std::lock_guard lock(mu_);
  if (!tape_ || tape_->dir != dir || tape_->currentPath != current_path) {
    auto order = sessionfile::ListSessionOrder(dir);
    if (!order.ok()) return order.error();
    auto tape = std::make_unique<Tape>();
    tape->nonce = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    tape->dir = dir;
    tape->currentPath = current_path;
    for (const auto& info : *order) tape->sessions.push_back(info.Path);
    if (!current_path.empty()) {
      // Compared in normal form, so "d/./a.jsonl" finds "d/a.jsonl". Links are not resolved.
      const fs::path clean = fs::path(current_path).lexically_normal();
      auto it = std::find_if(
          tape->sessions.begin(), tape->sessions.end(),
          [&](const std::string& p) { return fs::path(p).lexically_normal() == clean; });
      std::error_code ec;
      if (it != tape->sessions.end()) {
        // Moves one element to the front and keeps the order of the rest: with c current, a, b, c
        // becomes c, a, b.
        std::rotate(tape->sessions.begin(), it, it + 1);
      } else if (fs::exists(current_path, ec) && !fs::is_directory(current_path, ec)) {
        tape->sessions.insert(tape->sessions.begin(), current_path);
      }
    }
    tape_ = std::move(tape);
  }
  // A caller that sends the bare nonce of the living tape gets null entries, and no files are
  // read.
  if (legacy && !nonce.empty() && nonce == tape_->nonce) {
    return json::Value{{"entries", nullptr}, {"nonce", nonce}, {"hasOlder", false}};
  }
  const size_t page =
      limit <= 0 ? kDefaultPage : std::min<size_t>(static_cast<size_t>(limit), kMaxPage);
  size_t session = 0, offset = 0;
  // A cursor from another tape is ignored, because its index would point into a different session
  // order.
  if (auto c = decodePromptHistoryCursor(cursor); c && c->nonce == tape_->nonce) {
    session = static_cast<size_t>(c->session);
    offset = static_cast<size_t>(c->offset);
  }
  json::Value entries = json::Value::array();
  // With a page of 50 and sessions of 30 and 40 prompts, the first gives all 30, the second gives
  // 20, and the loop stops at session 1, offset 20, which is where the next page begins.
  while (session < tape_->sessions.size()) {
    if (entries.size() >= page) {
      auto cached = tape_->loaded.find(tape_->sessions[session]);
      if (cached != tape_->loaded.end() && offset >= cached->second.size()) {
        ++session;
        offset = 0;
      }
      break;
    }
    const auto list = VUSK_TRY(entriesForSession(session, resolver_for, accessible));
    if (offset < list.size()) {
      const size_t end = std::min(list.size(), offset + (page - entries.size()));
      for (size_t i = offset; i < end; ++i) {
        entries.push_back({{"text", list[i].text},
                           {"at", list[i].at},
                           {"sessionPath", list[i].sessionPath},
                           {"turn", list[i].turn}});
      }
      if (end < list.size() || entries.size() >= page) {
        offset = end;
        // When the page fills exactly at the end of a list, the position moves to the next
        // session. After the last session this makes hasOlder false.
        if (offset >= list.size()) {
          ++session;
          offset = 0;
        }
        if (entries.size() >= page) break;
        continue;
      }
    }
    ++session;
    offset = 0;
  }
  json::Value out{{"entries", std::move(entries)}, {"nonce", tape_->nonce}};
  // Says that sessions remain, not that they hold prompts, so a following page can be empty.
  const bool older = session < tape_->sessions.size();
  if (older)
    out["olderCursor"] = encodePromptHistoryCursor(tape_->nonce, static_cast<int64_t>(session),
                                                   static_cast<int64_t>(offset));
  out["hasOlder"] = older;
  return out;
}

}  // namespace vusk::desktop
