/*
 * Parses version strings by splitting views of the input, without ever turning a number into an
 * integer, so long numbers cannot overflow. normalizeVersion checks every part and builds the
 * canonical text; compareVersions relies on that form and checks nothing again. Both cut their
 * input with Split and share the digit tests.
 */
#include "internal/semver/semver.h"

#include <vector>

#include "internal/base/strings.h"

namespace vusk::semver {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number without leading zeros (except "0" itself).
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Letters, digits and hyphens; a purely numeric identifier must also have no leading zero, so "01"
// fails while "0a1" passes.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return !IsDigits(s) || IsNumber(s);
}

// Keeps empty pieces and returns at least one, so "a..b" gives "a", "", "b" and "" gives one empty
// piece, which the callers' checks then refuse.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Numeric texts compare by length first (no leading zeros), then as text.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number: "9" against "10" is settled by
  // size, where a text comparison would put "9" last.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::optional<std::string> normalizeVersion(std::string_view v) {
  v = TrimSpace(v);
  if (v.empty() || v == "dev") return std::nullopt;
  if (v[0] != 'v') {
    if (v[0] < '0' || v[0] > '9') return std::nullopt;
  } else {
    v.remove_prefix(1);
  }
  // Build metadata goes first because it may hold a hyphen: in "1.2.3+a-b" the search for a dash
  // would otherwise find a pre-release. Its numeric identifiers may have leading zeros.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Split(v.substr(plus + 1), '.'))
      if (id.empty() || (!IsIdentifier(id) && !IsDigits(id))) return std::nullopt;
    v = v.substr(0, plus);
  }
  std::string_view pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    // An empty pre-release, as in "1.2.3-", splits into one empty identifier and is refused here.
    for (std::string_view id : Split(pre, '.'))
      if (!IsIdentifier(id)) return std::nullopt;
  }
  std::vector<std::string_view> parts = Split(v, '.');
  if (parts.size() > 3) return std::nullopt;
  // "v1-rc" and "v1.2-rc" are not versions: a pre-release needs all three numbers.
  if (!pre.empty() && parts.size() != 3) return std::nullopt;
  for (std::string_view p : parts)
    if (!IsNumber(p)) return std::nullopt;
  std::string out = "v" + std::string(parts[0]) + "." +
                    std::string(parts.size() > 1 ? parts[1] : "0") + "." +
                    std::string(parts.size() > 2 ? parts[2] : "0");
  if (!pre.empty()) out += "-" + std::string(pre);
  return out;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v, std::string_view& pre) {
    v.remove_prefix(1);
    size_t dash = v.find('-');
    pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    return Split(v.substr(0, dash), '.');
  };
  std::string_view pa, pb;
  std::vector<std::string_view> na = split(a, pa), nb = split(b, pb);
  for (size_t i = 0; i < 3 && i < na.size() && i < nb.size(); ++i)
    if (int c = CompareNumbers(na[i], nb[i]); c != 0) return c;
  // A release ranks above its own pre-releases.
  if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : (pa.empty() ? 1 : -1);
  std::vector<std::string_view> ia = Split(pa, '.'), ib = Split(pb, '.');
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    // Numeric identifiers rank below textual ones, so "1" comes before "alpha".
    bool da = IsDigits(ia[i]), db = IsDigits(ib[i]);
    int c = da && db ? CompareNumbers(ia[i], ib[i])
            : da     ? -1
            : db     ? 1
                     : (ia[i] == ib[i] ? 0 : (ia[i] < ib[i] ? -1 : 1));
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list is lower: "alpha" before "alpha.1".
  return ia.size() == ib.size() ? 0 : (ia.size() < ib.size() ? -1 : 1);
}

}  // namespace vusk::semver
