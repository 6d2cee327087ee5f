// Counting a text's terms is most of a search's work: every chunk is counted when it is cut (its
// keywords) and again when it is scored. The candidates come in the order of the term rules
// (ASCII words, then per Han run the run, its 4-, 3- and 2-grams); a Han n-gram, all of whose
// characters are 3-byte UTF-8, is packed into one integer (15 bits per character above U+3400,
// the size in the top bits) so that it is counted without building a string.
#include <cmath>
#include <unordered_set>

#include "desktop/materials/case_search.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxWholeRun = 12;
constexpr char32_t kHanFirst = 0x3400, kHanLast = 0x9FFF;

bool WordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The Han character whose 3-byte form starts at `i`, or 0.
char32_t HanAt(std::string_view s, size_t i) {
  if (i + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
             b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
  const char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
  return r >= kHanFirst && r <= kHanLast ? r : 0;
}

uint64_t Pack(const char32_t* runes, size_t n) {
  uint64_t key = uint64_t(n) << 60;
  for (size_t i = 0; i < n; ++i) key |= uint64_t(runes[i] - kHanFirst) << (15 * (3 - i));
  return key;
}

std::string Unpack(uint64_t key) {
  const size_t n = key >> 60;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    AppendRune(out, static_cast<int32_t>(((key >> (15 * (3 - i))) & 0x7FFF) + kHanFirst));
  }
  return out;
}

bool StopWordText(std::string_view term) {
  static const std::unordered_set<std::string_view> words = {"the", "and", "for", "with", "this", "that", "from"};
  return words.contains(term);
}

// The Han stop words are all of two characters.
bool StopGram(uint64_t key) {
  static const std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> out;
    for (std::u32string_view w : {U"以及", U"或者", U"可以", U"应当", U"进行", U"相关", U"文件", U"材料", U"内容"}) {
      out.push_back(Pack(w.data(), w.size()));
    }
    return out;
  }();
  return (key >> 60) == 2 && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The characters of `term` when it is a Han n-gram of 2 to 4 characters.
bool GramKey(std::string_view term, uint64_t& key) {
  if (term.size() % 3 != 0 || term.size() < 6 || term.size() > 12) return false;
  char32_t runes[4];
  for (size_t i = 0; i < term.size() / 3; ++i) {
    runes[i] = HanAt(term, i * 3);
    if (runes[i] == 0) return false;
  }
  key = Pack(runes, term.size() / 3);
  return true;
}

}  // namespace

size_t caseSearchCounts::Slot(uint64_t key) const {
  const size_t mask = keys_.size() - 1;
  size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask;
  return i;
}

void caseSearchCounts::Grow() {
  std::vector<uint64_t> keys = std::move(keys_);
  std::vector<int> counts = std::move(counts_);
  keys_.assign(keys.empty() ? 1024 : keys.size() * 2, 0);
  counts_.assign(keys_.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == 0) continue;
    const size_t at = Slot(keys[i]);
    keys_[at] = keys[i];
    counts_[at] = counts[i];
  }
}

bool caseSearchCounts::AddGram(uint64_t key) {
  if (StopGram(key)) return true;
  if ((grams_ + 1) * 2 > keys_.size()) Grow();
  const size_t at = Slot(key);
  if (keys_[at] == key) {
    ++counts_[at];
    return true;
  }
  if (size() >= most_) return false;
  keys_[at] = key;
  counts_[at] = 1;
  ++grams_;
  return true;
}

bool caseSearchCounts::Add(std::string_view word) {
  if (StopWordText(word)) return true;
  if (auto it = words_.find(std::string(word)); it != words_.end()) {
    ++it->second;
    return true;
  }
  if (size() >= most_) return false;
  words_.emplace(word, 1);
  return true;
}

caseSearchCounts::caseSearchCounts(std::string_view text, size_t most) : most_(std::max<size_t>(most, 1)) {
  const std::string lowered = caseSearchLower(text);
  const std::string_view s = lowered;
  for (size_t i = 0; i < s.size();) {
    if (!WordByte(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && WordByte(s[j])) ++j;
    if (j - i >= 2 && !Add(s.substr(i, j - i))) return;
    i = j;
  }
  std::u32string run;
  for (size_t i = 0; i < s.size();) {
    run.clear();
    const size_t from = i;
    while (char32_t r = HanAt(s, i)) {
      run.push_back(r);
      i += 3;
    }
    if (run.empty()) {
      ++i;
      continue;
    }
    const size_t n = run.size();
    if (n < 2) continue;
    if (n <= 4) {
      if (!AddGram(Pack(run.data(), n))) return;
    } else if (n <= kMaxWholeRun) {
      if (!Add(s.substr(from, n * 3))) return;
    }
    for (size_t size : {4u, 3u, 2u}) {
      for (size_t k = 0; k + size <= n; ++k) {
        if (!AddGram(Pack(run.data() + k, size))) return;
      }
    }
  }
}

int caseSearchCounts::CountOf(std::string_view term) const {
  uint64_t key = 0;
  if (GramKey(term, key)) {
    if (keys_.empty()) return 0;
    const size_t at = Slot(key);
    return keys_[at] == key ? counts_[at] : 0;
  }
  auto it = words_.find(std::string(term));
  return it == words_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, int>> caseSearchCounts::Entries() const {
  std::vector<std::pair<std::string, int>> out(words_.begin(), words_.end());
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != 0) out.emplace_back(Unpack(keys_[i]), counts_[i]);
  }
  return out;
}

double caseSearchCounts::Cosine(const std::vector<std::string>& terms) const {
  if (terms.empty() || size() == 0) return 0;
  double norm = 0, dot = 0;
  for (const auto& [word, count] : words_) norm += double(count) * count;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != 0) norm += double(counts_[i]) * counts_[i];
  }
  for (const auto& t : terms) dot += CountOf(t);
  return dot / (std::sqrt(static_cast<double>(terms.size())) * std::sqrt(std::max(1.0, norm)));
}

}  // namespace vusk::desktop
