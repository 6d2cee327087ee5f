// The reader: nlohmann's iterative SAX parser feeding a builder of our own, so that nesting is
// bounded, repeated keys of a wide object are found in one pass when it closes (so 60,000 keys
// cost about what 60,000 values do) and error texts carry a byte offset and the kind of fault
// but never the document's bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte offset of the token behind SAX event number `event` (0-based) of a document whose
// text up to that token is valid: every event but the ends of containers is one token.
size_t OffsetOfEvent(std::string_view s, size_t event) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (IsSpace(c) || c == ':' || c == ',') {
      ++i;
      continue;
    }
    if (seen++ == event) return i;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else {
      while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ':' && s[i] != ']' &&
             s[i] != '}') {
        ++i;
      }
    }
  }
  return s.size();
}

// The part of a parser message that names the fault: what follows "syntax error ", without
// the parser's quote of the offending bytes ("; last read: '...'").
std::string FaultKind(const std::string& what) {
  std::string kind = what;
  if (auto at = kind.find("syntax error "); at != std::string::npos) {
    kind = kind.substr(at + 13);
  } else if (auto col = kind.find("column "); col != std::string::npos) {
    if (auto colon = kind.find(": ", col); colon != std::string::npos) kind = kind.substr(colon + 2);
  }
  if (auto at = kind.find("; last read:"); at != std::string::npos) kind.resize(at);
  return kind;
}

// The length of the valid UTF-8 sequence at `i` (lead byte >= 0x80), or 0 when it is not one:
// overlong forms, encoded surrogates and code points past U+10FFFF are invalid.
size_t ValidSequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// The code unit of a "\uXXXX" escape at `i`, or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int digit = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

// What a peer's own decoder would take as U+FFFD is written as U+FFFD: each byte of invalid
// UTF-8 inside a string, and each lone surrogate escape.
std::optional<std::string> RepairPeerText(std::string_view s) {
  std::string out;
  size_t copied = 0;
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    out.append(s, copied, at - copied).append(with);
    copied = at + length;
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string || c == '"') {
      in_string = in_string ? false : c == '"';
      ++i;
    } else if (c == '\\') {
      const int unit = EscapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += unit >= 0 ? 6 : 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = ValidSequence(s, i); n > 0) {
      i += n;
    } else {
      replace(i, 1, "\xEF\xBF\xBD");
      ++i;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(s, copied);
  return out;
}

namespace {

using Members = Value::object_t::Container;

// Objects with at most this many members compare a new key with the ones before; wider ones
// keep a hash table of their keys, so each key costs one probe as it arrives.
constexpr size_t kCheckedAtOnce = 8;

// The keys of one wide object: open addressing over member indices, each slot with its key's
// hash (a growing table never hashes a key twice). Slots are 8 bytes, so the table of a very
// wide object stays small beside the object itself.
class KeyTable {
 public:
  static uint32_t Hash(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
  }

  // Asks for the slot where `hash` is looked up first: a wide object's table is larger than the
  // caches, and the look comes one key later (Builder::key).
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The member whose key is `key`, or a new entry for `index` (nullopt) when none has it.
  std::optional<size_t> FindOrAdd(const Members& members, std::string_view key, size_t index) {
    return FindOrAdd(members, key, index, Hash(key));
  }
  std::optional<size_t> FindOrAdd(const Members& members, std::string_view key, size_t index,
                                  uint32_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index == kEmpty) {
        slot = {hash, static_cast<uint32_t>(index)};
        ++count_;
        return std::nullopt;
      }
      if (slot.hash == hash && members[slot.index].first == key) return slot.index;
    }
  }

 private:
  // Members past this many are beyond any input the reader takes.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = kEmpty;
  };

  void Grow() {
    std::vector<Slot> old(std::max<size_t>(32, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].index != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

class Builder : public nlohmann::json_sax<Value> {
 public:
  Builder(std::string_view text, bool allow_duplicates, size_t max_depth)
      : text_(text), allow_duplicates_(allow_duplicates), max_depth_(max_depth) {}

  bool null() override { return Scalar(Value(nullptr)); }
  bool boolean(bool v) override { return Scalar(Value(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return Fail("json: number out of range", kSyntaxCode);
    return Scalar(Value(v));
  }
  bool string(string_t& v) override { return Scalar(Value(std::move(v))); }
  bool binary(binary_t&) override { return Fail("json: unexpected binary value", kSyntaxCode); }

  bool start_object(std::size_t) override { return Open(Value::object()); }
  bool key(string_t& k) override {
    ++event_;
    if (!Settle(true)) return false;
    auto& members = OpenMembers();
    std::optional<KeyTable>& table = key_tables_.back();
    if (members.size() >= kCheckedAtOnce && table) {
      // A wide object's key is looked up in its table at the next event, once the slot it
      // needs has been fetched meanwhile; until then it stands as a new member.
      pending_ = Pending{KeyTable::Hash(k), members.size(), event_ - 1};
      table->Prefetch(pending_->hash);
      members.emplace_back(std::move(k), Value());
      slot_ = &members.back().second;
      return true;
    }
    if (std::optional<size_t> first = FindKey(members, k)) {
      if (!allow_duplicates_) return Fail("json: duplicate key", kDuplicateKeyCode, event_ - 1);
      members[*first].second = Value();  // the last one wins, in the first one's place
      slot_ = &members[*first].second;
      return true;
    }
    members.emplace_back(std::move(k), Value());
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override { return Settle(true) && Close(); }

  bool start_array(std::size_t) override { return Open(Value::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // A repeated key before the fault is the first fault.
    if (error_ || !Settle(true)) return false;
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
      return Fail("json: number out of range", kSyntaxCode, event_);  // its message quotes it
    }
    {
      const size_t offset = position == 0 ? 0 : std::min(position - 1, text_.size());
      error_ = Error::New("json: syntax error at byte offset " + std::to_string(offset) + ": " +
                              FaultKind(ex.what()),
                          std::string(kSyntaxCode));
    }
    return false;
  }

  Result<Value> Take() && {
    if (error_) return std::move(*error_);
    return std::move(root_);
  }

 private:
  // Puts `v` where the next value goes; returns the place it took.
  Value* Place(Value v) {
    ++event_;
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Scalar(Value v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value container) {
    // The pending key's value is this container, not yet placed.
    if (!Settle(false)) return false;
    if (open_.size() >= max_depth_) {
      return Fail("json: nesting deeper than " + std::to_string(max_depth_) + " levels",
                  kTooDeepCode, event_);
    }
    const bool object = container.is_object();
    open_.push_back(Place(std::move(container)));
    if (object) key_tables_.emplace_back();
    return true;
  }

  bool Close() {
    if (open_.back()->is_object()) key_tables_.pop_back();
    open_.pop_back();
    return true;
  }

  // Looks up the pending key of the innermost object in its table. A repeated key is an error,
  // or, where repeats are allowed, its member goes and the first one takes its value (`placed`:
  // the value is in the pending member already; otherwise it is still to come).
  bool Settle(bool placed) {
    if (!pending_) return true;
    const Pending p = *pending_;
    pending_.reset();
    auto& members = OpenMembers();
    std::optional<size_t> first =
        key_tables_.back()->FindOrAdd(members, members[p.index].first, p.index, p.hash);
    if (!first) return true;
    if (!allow_duplicates_) return Fail("json: duplicate key", kDuplicateKeyCode, p.event);
    // The pending member is the last one: nothing came after it yet.
    members[*first].second = placed ? std::move(members[p.index].second) : Value();
    members.pop_back();
    slot_ = &members[*first].second;
    return true;
  }

  // The member of the innermost open object that already has `key`; a new key is entered in
  // the object's table (as the member about to be added).
  std::optional<size_t> FindKey(const Members& members, std::string_view key) {
    if (members.size() < kCheckedAtOnce) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return std::nullopt;
    }
    std::optional<KeyTable>& table = key_tables_.back();
    if (!table) {
      table.emplace();
      for (size_t i = 0; i < members.size(); ++i) (void)table->FindOrAdd(members, members[i].first, i);
    }
    return table->FindOrAdd(members, key, members.size());
  }

  Members& OpenMembers() { return static_cast<Members&>(open_.back()->get_ref<Value::object_t&>()); }

  bool Fail(const std::string& what, std::string_view code) { return Fail(what, code, event_ - 1); }
  bool Fail(const std::string& what, std::string_view code, size_t event) {
    error_ = Error::New(what + " at byte offset " + std::to_string(OffsetOfEvent(text_, event)),
                        std::string(code));
    return false;
  }

  std::string_view text_;
  const bool allow_duplicates_;
  size_t max_depth_ = kMaxDepth;
  Value root_;
  std::vector<Value*> open_;  // the containers not yet closed, innermost last
  // Of each open object, its key table once it is wide.
  std::vector<std::optional<KeyTable>> key_tables_;
  Value* slot_ = nullptr;     // where the value of the last key goes
  // A key of the innermost (wide) object not yet looked up in its table: its hash, its member
  // and its event.
  struct Pending {
    uint32_t hash;
    size_t index;
    size_t event;
  };
  std::optional<Pending> pending_;
  size_t event_ = 0;          // SAX events so far, for error offsets
  std::optional<Error> error_;
};

}  // namespace

Result<Value> Parse(std::string_view text, const ReadOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Error::New("json: document of " + std::to_string(text.size()) +
                          " bytes exceeds the limit of " + std::to_string(options.max_bytes),
                      std::string(kTooLargeCode));
  }
  // The parser takes a NUL byte for the end of the document: whatever followed would be dropped
  // unseen. No JSON text holds one raw (inside a string it would have to be escaped).
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::New("json: syntax error at byte offset " + std::to_string(nul) + ": NUL byte",
                      std::string(kSyntaxCode));
  }
  std::optional<std::string> repaired;
  if (options.peer_text && (repaired = RepairPeerText(text))) text = *repaired;
  Builder builder(text, options.allow_duplicate_keys, std::min(options.max_depth, kMaxDepth));
  try {
    Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return Error::New("json: cannot read document", std::string(kSyntaxCode));
  }
  return std::move(builder).Take();
}

Result<Value> ParsePeer(std::string_view text, size_t max_bytes) {
  return Parse(text, ReadOptions{.max_bytes = max_bytes, .allow_duplicate_keys = true, .peer_text = true});
}

Result<Value> ParseStrict(std::string_view text, size_t max_bytes, size_t max_depth) {
  return Parse(text, ReadOptions{.max_bytes = max_bytes, .allow_duplicate_keys = false, .max_depth = max_depth});
}

Status CheckKnownKeys(const Value& object, std::initializer_list<std::string_view> known,
                      std::string_view what) {
  if (!object.is_object()) {
    return Error::New(std::string(what) + ": expected a JSON object", std::string(kSyntaxCode));
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto k : known) {
      if (k == it.key()) {
        found = true;
        break;
      }
    }
    if (!found) {
      return Error::New(std::string(what) + ": unknown field " + Quote(it.key()),
                        std::string(kUnknownFieldCode));
    }
  }
  return Ok();
}

}  // namespace vusk::json
