/*
 * Walks each document line by line: a heading opens or closes the section, and bullets are read
 * only while it is open. The section flag and line counter start afresh with each document, while
 * the set of commands already taken spans them all. Document order therefore decides which place a
 * repeated command keeps.
 */
#include "internal/instruction/host_checks.h"

#include <set>

#include "internal/base/strings.h"

namespace vusk::instruction {
namespace {

// Must stay in lower case, because headings are lowered before the comparison; the same holds for
// the bullet keyword below.
constexpr std::string_view kSectionHeading = "vusk host checks";
constexpr std::string_view kVerify = "verify:";

}  // namespace

std::optional<std::string> MarkdownHeading(std::string_view line) {
  std::string_view t = TrimSpace(line);
  size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes >= t.size() || t[hashes] != ' ') return std::nullopt;
  std::string_view text = TrimSpace(t.substr(hashes + 1));
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> VerifyBullet(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.size() < 2 || (t[0] != '-' && t[0] != '*') || t[1] != ' ') return std::nullopt;
  std::string_view rest = TrimSpace(t.substr(2));
  if (rest.size() < kVerify.size() || ToLowerASCII(rest.substr(0, kVerify.size())) != kVerify) {
    return std::nullopt;
  }
  std::string_view command = TrimSpace(rest.substr(kVerify.size()));
  if (command.empty()) return std::nullopt;
  return std::string(command);
}

std::vector<evidence::VerifyCheck> ExtractHostChecks(const std::vector<memory::Source>& docs) {
  std::vector<evidence::VerifyCheck> out;
  std::set<std::string, std::less<>> taken;
  for (const memory::Source& doc : docs) {
    bool inside = false;
    int64_t number = 0;
    std::string_view body = doc.Body;
    while (true) {
      size_t nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      ++number;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto heading = MarkdownHeading(line)) {
        // A heading of any level decides anew, so a deeper "### Notes" closes the section as well.
        inside = ToLower(*heading) == kSectionHeading;
      } else if (inside) {
        if (auto command = VerifyBullet(line); command && taken.insert(*command).second) {
          out.push_back({*command, doc.Path, number});
        }
      }
      // Checked after the line was handled, so a last line without a newline still counts.
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace vusk::instruction
