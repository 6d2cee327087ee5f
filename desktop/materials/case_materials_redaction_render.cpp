// What replaces a finding and the copy the chosen findings make: the replacement texts of each
// type, the context the lawyer reads beside a finding, and the render of exactly the chosen spans.
#include <algorithm>

#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_runes.h"
#include "internal/base/sha256.h"
#include "internal/outbound/fold.h"

namespace vusk::desktop {

using namespace redactionrunes;

std::string caseRedactionSHA256(std::string_view bytes) { return Sha256Hex(bytes); }

bool validCaseRedactionIP(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value >= 256) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

std::string redactCaseEntity(std::string_view original, std::string_view type, int ordinal) {
  static constexpr std::string_view kStems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
  const size_t n = RuneCount(original);
  if (type == "address") {
    const size_t k = std::min(n, std::clamp<size_t>(n / 3, 2, 6));
    return std::string(FirstRunes(original, k)) + "……";
  }
  if (type == "case_number") return "[案号已脱敏]";
  if (type == "person_name") {
    if (ordinal >= 1 && ordinal <= 10) return "当事人" + std::string(kStems[ordinal - 1]);
    return "当事人" + std::to_string(ordinal);
  }
  if (type == "company_name") {
    if (ordinal >= 1 && ordinal <= 26) return std::string(1, static_cast<char>('A' + ordinal - 1)) + "公司";
    return "公司" + std::to_string(ordinal);
  }
  if (type == "phone_number") {
    // A mobile keeps what people recognise it by (139****2222, however it was grouped); a
    // landline's digits all go.
    std::string digits;
    for (char c : outbound::Fold(original)) {  // full-width digits as ASCII
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() == 13 && digits.starts_with("86")) digits.erase(0, 2);
    if (digits.size() == 11 && digits[0] == '1') return digits.substr(0, 3) + "****" + digits.substr(7);
    return Repeat("█", std::min<size_t>(n, 20));
  }
  if (type == "license_plate") {
    if (n < 2) return Repeat("█", n);
    return std::string(FirstRunes(original, 2)) + "·****";
  }
  return Repeat("█", std::min<size_t>(n, 20));
}

namespace {

// The material's words without the Markdown around them: a heading's "##", a quote's ">", a
// list's "-", and line breaks as spaces.
std::string PlainContext(std::string_view s) {
  std::string out;
  for (size_t pos = 0; pos <= s.size();) {
    size_t end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = TrimWhite(s.substr(pos, end - pos));
    while (!line.empty() && (line.front() == '#' || line.front() == '>' || line.front() == '-' || line.front() == '*')) {
      line = TrimWhite(line.substr(1));
    }
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string caseRedactionContext(std::string_view text, size_t start, size_t end) {
  const std::string before = PlainContext(LastRunes(text.substr(0, start), 24));
  const std::string after = PlainContext(FirstRunes(text.substr(end), 24));
  std::string found(text.substr(start, end - start));
  std::erase(found, '\n');
  return before + "【" + found + "】" + after;
}

json::Value caseRedactionFindingJSON(const CaseRedactionFinding& f) {
  return {{"id", f.id},
          {"type", f.type},
          {"typeLabel", f.typeLabel},
          {"original", f.original},
          {"redacted", f.redacted},
          {"context", f.context},
          {"confidence", f.confidence},
          {"reviewRequired", f.reviewRequired},
          {"defaultSelected", f.defaultSelected}};
}

// Exactly the chosen spans, in one forward pass (a replace in place per span moves the whole tail
// each time: minutes for thousands of findings in a 20 MiB material). Another occurrence of a
// chosen text is replaced only as a finding of its own: a common word that one finding happened
// to cover ("负担") stays everywhere else. Resolved findings never overlap; a span that would, or
// that no longer holds its text, is left as it is.
std::string renderCaseRedaction(std::string_view text, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected) {
  std::vector<const CaseRedactionFinding*> taken;
  for (const CaseRedactionFinding& f : findings) {
    if (selected.count(f.id) && !f.original.empty()) taken.push_back(&f);
  }
  std::sort(taken.begin(), taken.end(), [](auto* a, auto* b) { return a->Start < b->Start; });
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const CaseRedactionFinding* f : taken) {
    if (f->Start >= done && f->Start < f->End && f->End <= text.size() && f->End - f->Start == f->original.size() &&
        text.compare(f->Start, f->original.size(), f->original) == 0) {
      out.append(text, done, f->Start - done);
      out += f->redacted;
      done = f->End;
    }
  }
  out.append(text, done);
  return out;
}

}  // namespace vusk::desktop
