/*
 * Keeps a table of which chunks hold each one- or two-character piece and answers queries by
 * intersecting its records. On the write side, deleted rows and rows named by the triggers become
 * bit changes per piece and block, which GramWriter merges into the stored records. On the read
 * side, GramCandidates loads the records of a query's pieces, ANDs them, adds the rows that must
 * always be checked, and hands out rowids in batches. Both sides cut text into keys through the
 * same helpers, so a piece written is found under the same key.
 */
#include "internal/knowledgeindex/grams.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "internal/base/format.h"

namespace vusk::knowledgeindex {
namespace {

constexpr int kBlockBits = 12;
// Rowid 5000, for example, lies in block 1 at offset 904.
constexpr int64_t kBlockRows = int64_t{1} << kBlockBits;
// A record is a list of 2-byte offsets while that is shorter than the bitmap.
constexpr size_t kBitmapBytes = kBlockRows / 8;

constexpr const char* kGramSchema[] = {
    "CREATE TABLE IF NOT EXISTS chunk_grams (gram INTEGER NOT NULL, block INTEGER NOT NULL, rowids BLOB NOT NULL, "
    "PRIMARY KEY(gram, block)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS chunk_grams_pending (rid INTEGER PRIMARY KEY)",
    "CREATE TRIGGER IF NOT EXISTS chunks_grams_insert AFTER INSERT ON chunks BEGIN "
    "INSERT OR IGNORE INTO chunk_grams_pending(rid) VALUES (new.rowid); END",
    "CREATE TRIGGER IF NOT EXISTS chunks_grams_update AFTER UPDATE OF title, heading_path, content ON chunks BEGIN "
    "INSERT OR IGNORE INTO chunk_grams_pending(rid) VALUES (new.rowid); END",
};

using Bits = std::array<uint64_t, 64>;

// The shift rounds down for negative rowids too: -1 is block -1, offset 4095, and block * 4096 +
// offset gives the rowid back.
int64_t BlockOf(int64_t rowid) { return rowid >> kBlockBits; }
uint16_t OffsetOf(int64_t rowid) { return static_cast<uint16_t>(rowid & (kBlockRows - 1)); }

// A character as a piece: its code point, ASCII letters folded (LIKE folds only those).
int64_t Unit(int32_t rune) { return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune; }
// Code points stay below 2^21, so the second fits the low bits. Adding 1 to the first keeps each
// pair key at 2^21 or above, apart from single characters even when the first is U+0000; "ab"
// becomes (98 << 21) | 98.
int64_t PairKey(int64_t first, int64_t second) { return ((first + 1) << 21) | second; }

// The code points of `text`, or false when it is not UTF-8.
bool Units(std::string_view text, std::vector<int64_t>* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    auto [rune, width] = DecodeRune(text, i);
    // `out` then holds only the characters before the bad byte, so callers drop it on false.
    if (rune < 0) return false;
    out->push_back(Unit(rune));
    i += static_cast<size_t>(width);
  }
  return true;
}

Error Damaged() { return Error::New("知识库短词索引已损坏", kDamagedDatabaseCode); }

Result<Bits> Decode(std::string_view blob) {
  Bits bits{};
  // Length alone tells the two forms apart: a list has at most 255 offsets, 510 bytes, while a
  // bitmap has exactly 512.
  if (blob.size() == kBitmapBytes) {
    for (size_t w = 0; w < bits.size(); ++w) {
      uint64_t word = 0;
      for (int b = 0; b < 8; ++b) word |= uint64_t{static_cast<unsigned char>(blob[w * 8 + b])} << (8 * b);
      bits[w] = word;
    }
    return bits;
  }
  if (blob.size() % 2 != 0 || blob.size() > kBitmapBytes) return Damaged();
  for (size_t i = 0; i < blob.size(); i += 2) {
    const unsigned offset = static_cast<unsigned char>(blob[i]) | (static_cast<unsigned char>(blob[i + 1]) << 8);
    // An offset of 4096 or more would index past the 64 words below.
    if (offset >= kBlockRows) return Damaged();
    bits[offset / 64] |= uint64_t{1} << (offset % 64);
  }
  return bits;
}

size_t Count(const Bits& bits) {
  size_t n = 0;
  for (uint64_t w : bits) n += static_cast<size_t>(std::popcount(w));
  return n;
}

std::string Encode(const Bits& bits) {
  std::string out;
  // 255 rows make a list of 510 bytes; 256 would need 512, the bitmap's length, and so become a
  // bitmap. Changing this bound would make Decode misread records.
  if (Count(bits) * 2 < kBitmapBytes) {
    for (unsigned w = 0; w < bits.size(); ++w) {
      // Each round takes the lowest set bit and clears it, so offsets come out ascending.
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const unsigned offset = w * 64 + static_cast<unsigned>(std::countr_zero(word));
        out += static_cast<char>(offset & 0xff);
        out += static_cast<char>(offset >> 8);
      }
    }
    return out;
  }
  out.resize(kBitmapBytes);
  for (size_t w = 0; w < bits.size(); ++w) {
    // Bytes are placed by shifting, low byte first, so the stored form does not depend on the
    // machine's byte order.
    for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<char>((bits[w] >> (8 * b)) & 0xff);
  }
  return out;
}

}  // namespace

std::vector<int64_t> ChunkGrams(std::string_view title, std::string_view heading, std::string_view content) {
  std::vector<int64_t> keys, units;
  for (std::string_view column : {title, heading, content}) {
    // One bad column replaces the keys of all three, since a partial set could hide the chunk from
    // a query.
    if (!Units(column, &units)) return {kAlwaysCandidate};
    for (size_t i = 0; i < units.size(); ++i) {
      keys.push_back(units[i]);
      if (i + 1 < units.size()) keys.push_back(PairKey(units[i], units[i + 1]));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::optional<std::vector<int64_t>> TermGrams(std::string_view term) {
  std::vector<int64_t> units;
  if (!Units(term, &units) || units.empty()) return std::nullopt;
  if (units.size() == 1) return std::vector<int64_t>{units[0]};
  std::vector<int64_t> keys;
  // Pairs alone are enough here, as every character of a longer term is part of one.
  for (size_t i = 0; i + 1 < units.size(); ++i) keys.push_back(PairKey(units[i], units[i + 1]));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Result<bool> GramsPending(Database& db) {
  return VUSK_TRY(db.QueryInt("SELECT EXISTS(SELECT 1 FROM chunk_grams_pending)")) != 0;
}

Status EnsureGramIndex(Database& db) {
  const bool present = VUSK_TRY(db.QueryInt(
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='chunk_grams'")) > 0;
  if (present) {
    // The triggers are what keeps the table whole: put back any that went missing, with every
    // chunk named pending, since what changed without them is unknown.
    const int64_t triggers = VUSK_TRY(db.QueryInt(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN ('chunks_grams_insert','chunks_grams_update')"));
    if (triggers == 2) return {};
  }
  // Starts its own transaction, so the caller must not have one open. The schema statements all
  // tolerate existing objects, which lets the same steps create the index or repair it.
  VUSK_TRY(db.Exec("BEGIN IMMEDIATE"));
  auto fill = [&]() -> Status {
    for (const char* sql : kGramSchema) VUSK_TRY(db.Exec(sql));
    VUSK_TRY(db.Exec("INSERT OR IGNORE INTO chunk_grams_pending(rid) SELECT rowid FROM chunks"));
    GramWriter writer;
    VUSK_TRY(writer.Flush(db));
    return db.Exec("COMMIT");
  };
  // The steps sit in a lambda so that a failure in any of them arrives here and is rolled back,
  // not returned with the transaction open.
  if (auto st = fill(); !st.ok()) {
    (void)db.Exec("ROLLBACK");
    return Error::Wrap("建立知识库短词索引失败", st.error());
  }
  return {};
}

// Needs the text as stored, because the keys to clear are worked out again from it. Nothing
// reaches the database until Flush.
void GramWriter::ForgetRow(int64_t rowid, std::string_view title, std::string_view heading, std::string_view content) {
  for (int64_t key : ChunkGrams(title, heading, content)) {
    changes_[{key, BlockOf(rowid)}].clear.push_back(OffsetOf(rowid));
  }
}

Status GramWriter::Flush(Database& db) {
  // The deleted rows' pieces first, so a rowid given out again ends set; then the pending rows a
  // few thousand at a time, so that filling a large index never holds all its pieces at once.
  VUSK_TRY(Write(db));
  Statement pending = VUSK_TRY(db.Prepare(
      "SELECT c.rowid, c.title, c.heading_path, c.content FROM chunk_grams_pending p JOIN chunks c ON c.rowid=p.rid "
      "WHERE p.rid > ? ORDER BY p.rid LIMIT 4096"));
  // Each batch resumes after the last rowid read. With 5,400 pending rows the batches are 4,096,
  // 1,304 and an empty one that ends the loop.
  for (int64_t after = std::numeric_limits<int64_t>::min();;) {
    VUSK_TRY(pending.Reset({after}));
    int64_t rows = 0;
    while (VUSK_TRY(pending.Step())) {
      after = pending.Int(0);
      ++rows;
      for (int64_t key : ChunkGrams(pending.Bytes(1), pending.Bytes(2), pending.Bytes(3))) {
        changes_[{key, BlockOf(after)}].set.push_back(OffsetOf(after));
      }
    }
    if (rows == 0) break;
    VUSK_TRY(Write(db));
  }
  // Also removes pending rowids whose chunk is gone, which the join above skipped. It comes last,
  // when the pieces of every pending chunk have been written.
  return db.Exec("DELETE FROM chunk_grams_pending");
}

Status GramWriter::Write(Database& db) {
  if (changes_.empty()) return {};
  Statement read = VUSK_TRY(db.Prepare("SELECT rowids FROM chunk_grams WHERE gram=? AND block=?"));
  Statement write = VUSK_TRY(db.Prepare("INSERT OR REPLACE INTO chunk_grams(gram, block, rowids) VALUES(?,?,?)"));
  Statement drop = VUSK_TRY(db.Prepare("DELETE FROM chunk_grams WHERE gram=? AND block=?"));
  for (const auto& [key, change] : changes_) {
    Bits bits{};
    VUSK_TRY(read.Reset({key.first, key.second}));
    // A missing record counts as an empty set, so a new piece and a known one take the same path.
    if (VUSK_TRY(read.Step())) bits = VUSK_TRY(Decode(read.Bytes(0)));
    for (uint16_t o : change.clear) bits[o / 64] &= ~(uint64_t{1} << (o % 64));
    for (uint16_t o : change.set) bits[o / 64] |= uint64_t{1} << (o % 64);
    // A record with no rows left is deleted, not stored as an empty blob.
    if (Count(bits) == 0) {
      VUSK_TRY(drop.RunWith({key.first, key.second}));
    } else {
      VUSK_TRY(write.RunWith({key.first, key.second, SqlBlob{Encode(bits)}}));
    }
  }
  changes_.clear();
  return {};
}

Result<std::optional<GramCandidates>> GramCandidates::Find(Database& db, const std::vector<std::string>& terms) {
  std::vector<int64_t> keys;
  for (const std::string& term : terms) {
    std::optional<std::vector<int64_t>> grams = TermGrams(term);
    // One term without keys gives up the whole lookup, as its absence from the intersection could
    // not be told to the caller otherwise.
    if (!grams) return std::optional<GramCandidates>();
    keys.insert(keys.end(), grams->begin(), grams->end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  GramCandidates out;
  // The lowest possible value, so that negative rowids are given as well.
  out.next_ = std::numeric_limits<int64_t>::min();
  Statement blocks = VUSK_TRY(db.Prepare("SELECT block, rowids FROM chunk_grams WHERE gram=?"));
  auto load = [&](int64_t key) -> Result<std::map<int64_t, Bits>> {
    std::map<int64_t, Bits> got;
    VUSK_TRY(blocks.Reset({key}));
    while (VUSK_TRY(blocks.Step())) got[blocks.Int(0)] = VUSK_TRY(Decode(blocks.Bytes(1)));
    return got;
  };
  for (size_t k = 0; k < keys.size(); ++k) {
    std::map<int64_t, Bits> got = VUSK_TRY(load(keys[k]));
    // The first piece seeds the set; each later one can only narrow it.
    if (k == 0) {
      out.blocks_ = std::move(got);
      continue;
    }
    for (auto it = out.blocks_.begin(); it != out.blocks_.end();) {
      auto other = got.find(it->first);
      // No record for this block means none of its rows holds the piece.
      if (other == got.end()) {
        it = out.blocks_.erase(it);
        continue;
      }
      for (size_t w = 0; w < it->second.size(); ++w) it->second[w] &= other->second[w];
      ++it;
    }
    if (out.blocks_.empty()) break;
  }
  auto add = [&](int64_t rowid) { out.blocks_[BlockOf(rowid)][OffsetOf(rowid) / 64] |= uint64_t{1} << (OffsetOf(rowid) % 64); };
  // These rows and the pending ones are added after the intersection, which would have removed
  // them for lacking the query's pieces. They are added even when it came out empty.
  for (const auto& [block, bits] : VUSK_TRY(load(kAlwaysCandidate))) {
    for (size_t w = 0; w < bits.size(); ++w) out.blocks_[block][w] |= bits[w];
  }
  Statement pending = VUSK_TRY(db.Prepare("SELECT rid FROM chunk_grams_pending"));
  while (VUSK_TRY(pending.Step())) add(pending.Int(0));
  return std::optional<GramCandidates>(std::move(out));
}

size_t GramCandidates::Count() const {
  size_t n = 0;
  for (const auto& [block, bits] : blocks_) n += knowledgeindex::Count(bits);
  return n;
}

std::vector<int64_t> GramCandidates::Next(size_t n) {
  std::vector<int64_t> out;
  // Resumes in the block that holds next_, which may be partly given. With candidates 5, 9 and
  // 5000, Next(2) gives 5 and 9 and sets next_ to 10; the following call scans block 0 again,
  // skips both, and gives 5000 from block 1.
  for (auto it = blocks_.lower_bound(BlockOf(next_)); it != blocks_.end() && out.size() < n; ++it) {
    const int64_t base = it->first << kBlockBits;
    for (unsigned w = 0; w < it->second.size() && out.size() < n; ++w) {
      for (uint64_t word = it->second[w]; word != 0 && out.size() < n; word &= word - 1) {
        const int64_t rowid = base + w * 64 + std::countr_zero(word);
        if (rowid < next_) continue;
        out.push_back(rowid);
      }
    }
  }
  // Rowids come out ascending, so the last one given is the highest.
  if (!out.empty()) next_ = out.back() + 1;
  return out;
}

}  // namespace vusk::knowledgeindex
