/*
 * Decides whether a cited command or step corresponds to a recorded one, cleans paths for
 * comparison, and converts to-do items to and from JSON. Texts are first brought to a simpler form
 * and then compared by rules looser than equality. For commands, CommandMatches splits the cited
 * text with CommandSegments and the executed line with RanSegments, which also records the
 * operators so that segments whose failure would be hidden can be left out. For steps, StepMatcher
 * tries a number, then equal normal forms, then a unique overlap. The free functions share no
 * state.
 */
#include "internal/evidence/matching.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::evidence {
namespace {

// Splits every piece at `sep`.
std::vector<std::string> SplitAll(const std::vector<std::string>& pieces, std::string_view sep) {
  // Empty pieces are kept: "a&&" split at "&&" gives "a" and "", and CommandSegments drops the
  // blank one later. `sep` must not be empty, since find would then keep returning `start` and the
  // loop would not end.
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    size_t start = 0;
    while (true) {
      size_t at = piece.find(sep, start);
      if (at == std::string::npos) {
        out.push_back(piece.substr(start));
        break;
      }
      out.push_back(piece.substr(start, at - start));
      start = at + sep.size();
    }
  }
  return out;
}

std::vector<std::string> CommandSegments(std::string_view command) {
  std::vector<std::string> pieces{std::string(command)};
  // Each pass splits what the previous one left, so `a && b; c` ends as `a`, `b` and `c` once
  // trimmed.
  for (std::string_view sep : {"&&", "||", ";", "|", "\n"}) pieces = SplitAll(pieces, sep);
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::string_view t = TrimSpace(piece);
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

// White-space separated words with every quote character removed; empty ones dropped.
std::vector<std::string> SegmentTokens(std::string_view segment) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    // Moving the string out leaves its content unspecified, so it is cleared before the next word
    // is collected.
    current.clear();
  };
  size_t pos = 0;
  while (pos < segment.size()) {
    auto [rune, len] = DecodeRune(segment, pos);
    // A negative rune must not be cast for IsSpace; its bytes are copied unchanged into the word.
    if (rune >= 0 && IsSpace(static_cast<char32_t>(rune))) {
      flush();
    } else if (rune != '"' && rune != '\'') {
      current.append(segment.substr(pos, len));
    }
    pos += len;
  }
  flush();
  return out;
}

std::string Join(const std::vector<std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens[i];
  }
  return out;
}

// Equal token lists match. Otherwise the cited segment needs at least two tokens, the same first
// word, and all of its tokens somewhere in the executed one, in any order: `npm test` is backed by
// `npm run test`, but not by `echo npm test`. A single word such as `pytest` has to match exactly,
// because `pytest -q` would otherwise do. Repeated tokens count once, as `have` is a set.
bool SegmentMatches(const std::vector<std::string>& cited, const std::vector<std::string>& ran) {
  if (cited.empty() || ran.empty()) return false;
  if (Join(cited) == Join(ran)) return true;
  if (cited.size() < 2 || cited.front() != ran.front()) return false;
  std::set<std::string> have(ran.begin(), ran.end());
  return std::all_of(cited.begin(), cited.end(),
                     [&](const std::string& t) { return have.count(t) > 0; });
}

// One simple command of a command line that ran, with the shell operators around it ("" at
// the line's ends).
struct RanSegment {
  std::vector<std::string> tokens;
  std::string before;
  std::string after;
  // Filled in by CommandMatches after the whole line is split, because it depends on the operators
  // behind later segments too.
  bool reaches = false;
};

// The line split at its control operators (quotes respected, comments dropped).
std::vector<RanSegment> RanSegments(std::string_view line) {
  // The first candidate that fits wins, so longer operators stand before their own prefixes; with
  // "|" ahead of "||", `a || b` would be read as two pipes.
  static constexpr std::string_view kOperators[] = {"&&", "||", "|&", ";;", "|", "&", ";", "\n"};
  std::vector<RanSegment> out;
  std::string current;
  std::string before;
  // Ends the segment collected so far. `op` becomes its `after` and the `before` of the next one;
  // the final call passes "" for the end of the line.
  auto flush = [&](std::string_view op) {
    std::string_view text = TrimSpace(current);
    if (!text.empty() && text.front() != '#') {
      out.push_back({SegmentTokens(text), before, std::string(op)});
    } else if (!out.empty() && !op.empty()) {
      out.back().after = std::string(op);  // `a; ; b` or a comment: the operator is a's
    }
    before = std::string(op);
    current.clear();
  };
  char quote = 0;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    // Inside quotes nothing is an operator, so `echo 'a; b'` stays one segment. The quote
    // characters are kept here and removed by SegmentTokens.
    if (quote != 0) {
      if (c == quote) quote = 0;
      current.push_back(c);
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      current.push_back(c);
      ++i;
      continue;
    }
    std::string_view op;
    for (std::string_view candidate : kOperators) {
      if (line.substr(i, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    // Redirections (2>&1, &>file, >|file) are no operators.
    const bool after_redirect = i > 0 && (line[i - 1] == '>' || line[i - 1] == '<');
    // In `make test 2>&1` the `&` comes right after `>`, so it stays text; taken as an operator,
    // it would make `make test 2>` look like a background job.
    if ((op == "&" || op == "|") && (after_redirect || line.substr(i, 2) == "&>")) op = {};
    if (op.empty()) {
      current.push_back(c);
      ++i;
      continue;
    }
    flush(op == "\n" ? ";" : op);
    i += op.size();
  }
  flush("");
  return out;
}

// Counts characters, not bytes, so a three-byte UTF-8 character does not count as three towards
// the minimum in NormalFormsOverlap.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) pos += DecodeRune(s, pos).second;
  return n;
}

// Reads a step that is nothing but a number. Working on the normal form lets full-width digits
// through, and one final dot is allowed, so "2." gives 2. Text such as "Step 2" gives no number.
// The range is left to the caller, so zero and negative values can come back.
std::optional<int64_t> StepNumber(std::string_view step) {
  std::string norm = NormalizeStepText(step);
  std::string_view t = TrimSpace(norm);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  t = TrimSpace(t);
  // from_chars accepts a minus sign but no plus sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text, so "1.5" is refused; one too large for int64_t sets `ec`
  // and is refused as well.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// `i` is 0-based and must be inside the list; the reported Index is one higher.
TodoStepMatch MatchAt(const std::vector<TodoItem>& todos, size_t i) {
  const TodoItem& item = todos[i];
  return TodoStepMatch{true, static_cast<int64_t>(i + 1), item.Content, item.Status,
                       item.ActiveForm};
}

}  // namespace

bool NormalFormsOverlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::string_view shorter = RuneCount(b) < RuneCount(a) ? b : a;
  // Short fragments would turn up in unrelated steps: "tests" has 5 characters and is refused,
  // "parser" has 6 and may match.
  if (RuneCount(shorter) < 6) return false;
  return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

json::Value TodoItemToJSON(const TodoItem& item) {
  json::Value v = json::Value::object();
  v["content"] = item.Content;
  v["status"] = item.Status;
  if (!item.ActiveForm.empty()) v["activeForm"] = item.ActiveForm;
  if (item.Level != 0) v["level"] = item.Level;
  return v;
}

// A null value counts as an empty list. The first bad element or field fails the whole call, so no
// partial list is returned. The text of `status` is not checked against the known values.
Result<std::vector<TodoItem>> TodosFromJSON(const json::Value& value) {
  if (value.is_null()) return std::vector<TodoItem>{};
  if (!value.is_array()) return Error::New("todos: not a list");
  std::vector<TodoItem> out;
  for (const json::Value& element : value) {
    TodoItem item;
    if (element.is_null()) {
      // A null element still takes a place, so the items after it keep their positions.
      out.push_back(item);
      continue;
    }
    if (!element.is_object()) return Error::New("todos: item is not an object");
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& key = it.key();
      const json::Value& field = it.value();
      if (key == "content" || key == "status" || key == "activeForm") {
        if (field.is_null()) continue;
        if (!field.is_string()) return Error::New("todos: field " + key + " is not a string");
        std::string text = field.get<std::string>();
        if (key == "content") item.Content = std::move(text);
        else if (key == "status") item.Status = std::move(text);
        else item.ActiveForm = std::move(text);
      } else if (key == "level") {
        if (field.is_null()) continue;
        if (field.is_number_integer()) {
          item.Level = field.get<int64_t>();
        } else if (field.is_number_float() && field.get<double>() == static_cast<double>(
                                                   static_cast<int64_t>(field.get<double>()))) {
          item.Level = static_cast<int64_t>(field.get<double>());
        } else {
          return Error::New("todos: field level is not an integer");
        }
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::string NormalizePath(std::string_view path) {
  std::string_view t = TrimSpace(path);
  if (t.empty()) return {};
  std::string s(t);
  // Done before cleaning, so that `docs\a.md` is seen as a directory and a file.
  std::replace(s.begin(), s.end(), '\\', '/');
  return fileutil::CleanPath(s);
}

std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string n = NormalizePath(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Blank items are kept, so positions still agree with the input list.
std::vector<TodoItem> NormalizeTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out;
  out.reserve(todos.size());
  for (const TodoItem& t : todos) {
    out.push_back(TodoItem{std::string(TrimSpace(t.Content)), std::string(TrimSpace(t.Status)),
                           std::string(TrimSpace(t.ActiveForm)), t.Level});
  }
  return out;
}

bool CommandMatches(std::string_view cited, std::string_view ran) {
  std::vector<std::string> cited_segments = CommandSegments(cited);
  // Without this, a blank or comment-only citation would skip the loop below and count as matched.
  if (cited_segments.empty()) return false;
  std::vector<RanSegment> ran_segments = RanSegments(ran);
  // A line that sets what the shell's exit status will be proves nothing of what ran before.
  for (const RanSegment& r : ran_segments) {
    if (!r.tokens.empty() && (r.tokens.front() == "trap" || r.tokens.front() == "exit")) return false;
  }
  for (size_t i = 0; i < ran_segments.size(); ++i) {
    // Only `&&` may follow a segment whose status reaches the line's own.
    ran_segments[i].reaches = ran_segments[i].before != "||" && ran_segments[i].before != "|&";
    // Walks right from the segment until the line ends or an operator other than `&&` turns up. In
    // `cd app; make test` the first segment stops at `;`, while `make test` reaches the end.
    for (size_t j = i; j < ran_segments.size() && ran_segments[i].reaches; ++j) {
      ran_segments[i].reaches = ran_segments[j].after.empty() || ran_segments[j].after == "&&";
    }
  }
  // Cited segments are checked one by one, whatever operators joined them. Their order is not
  // compared, and one executed segment may cover several.
  for (const std::string& segment : cited_segments) {
    std::vector<std::string> tokens = SegmentTokens(segment);
    bool covered = std::any_of(ran_segments.begin(), ran_segments.end(), [&](const RanSegment& r) {
      return r.reaches && SegmentMatches(tokens, r.tokens);
    });
    if (!covered) return false;
  }
  return true;
}

std::string NormalizeStepText(std::string_view text) {
  std::string folded;
  size_t pos = 0;
  while (pos < text.size()) {
    auto [rune, len] = DecodeRune(text, pos);
    pos += len;
    // Maps the full-width forms onto ASCII 0x21 to 0x7E; 0xFF12 becomes 0x32, the digit 2.
    // Lower-casing comes last so that folded letters are covered too.
    if (rune >= 0xFF01 && rune <= 0xFF5E) rune -= 0xFEE0;
    if (rune >= 0 && IsSpace(static_cast<char32_t>(rune))) continue;
    AppendRune(folded, rune < 0 ? 0xFFFD : rune);
  }
  return ToLower(folded);
}

bool SameStepText(std::string_view a, std::string_view b) {
  std::string na = NormalizeStepText(a);
  return !na.empty() && na == NormalizeStepText(b);
}

bool TextOverlaps(std::string_view a, std::string_view b) {
  return NormalFormsOverlap(NormalizeStepText(a), NormalizeStepText(b));
}

// `content_` and `active_` run parallel to the list. They are not refreshed, so the list must not
// change while the matcher is in use.
StepMatcher::StepMatcher(const std::vector<TodoItem>& todos) : todos_(todos) {
  for (const TodoItem& t : todos) {
    content_.push_back(NormalizeStepText(t.Content));
    active_.push_back(NormalizeStepText(t.ActiveForm));
  }
}

TodoStepMatch StepMatcher::Match(std::string_view step) const {
  // A number outside the list is not an error; it goes on to be matched as text.
  if (auto n = StepNumber(step); n && *n >= 1 && *n <= static_cast<int64_t>(todos_.size())) {
    return MatchAt(todos_, static_cast<size_t>(*n - 1));
  }
  const std::string norm = NormalizeStepText(step);
  // Items without an ActiveForm have an empty normal form, which a blank step would otherwise
  // equal. With equal items, the first one wins.
  if (!norm.empty()) {
    for (size_t i = 0; i < todos_.size(); ++i) {
      if (content_[i] == norm || active_[i] == norm) return MatchAt(todos_, i);
    }
  }
  std::optional<size_t> only;
  for (size_t i = 0; i < todos_.size(); ++i) {
    if (NormalFormsOverlap(content_[i], norm) || NormalFormsOverlap(active_[i], norm)) {
      // A second overlapping item makes the step ambiguous, and no match is better than a guess.
      // Equality is tried earlier because an item's full text may also be part of a longer item.
      if (only) return {};
      only = i;
    }
  }
  return only ? MatchAt(todos_, *only) : TodoStepMatch{};
}

TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos) {
  return StepMatcher(todos).Match(step);
}

// Index counts places in the full list, completed items included. The comparison is
// case-sensitive, so "Completed" is still reported as incomplete.
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < todos.size(); ++i) {
    std::string status(TrimSpace(todos[i].Status));
    if (status.empty()) status = "pending";
    if (status == "completed") continue;
    out.push_back(TodoStepMatch{true, static_cast<int64_t>(i + 1), todos[i].Content, status,
                                todos[i].ActiveForm});
  }
  return out;
}

}  // namespace vusk::evidence
