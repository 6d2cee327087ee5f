// Rewinding a session to the start of a turn, summarising from a turn, the branch list and its
// tree, switching branches, and the commands that reach them ("/tree", "/branch", "/rewind",
// "/switch"). Copying into new branches is in fork.cpp.
#include "internal/control/branches.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/listing.h"

namespace vusk::control {
namespace {

// Accepts a word only when all of it is a number that fits. "-1" parses, while "3rd", "+3" and a
// value too large for int64_t give nullopt, which ParseBranchTarget then takes as the start of a
// name.
std::optional<int64_t> ParseInt(std::string_view word) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The title shown for a payload that a model or a tool wrote as JSON.
std::optional<std::string> StructuredBranchLabel(std::string_view text) {
  if (text.starts_with("[")) return "JSON array";
  if (!text.starts_with("{")) return std::nullopt;
  // The text is searched, not parsed, so a payload that is cut short still gets a label.
  // Lower-casing makes "Success" and "ERROR" count as well.
  const std::string lower = ToLowerASCII(text);
  // Tested before the error keys: {"msg":"success"} is labelled a success here, and {"error":"x"}
  // falls through to the error label.
  if (lower.find("\"msg\"") != std::string::npos && lower.find("success") != std::string::npos) {
    return "JSON response: success";
  }
  if (lower.find("\"error\"") == std::string::npos && lower.find("\"errors\"") == std::string::npos) {
    return "JSON object";
  }
  return "JSON payload: error";
}

std::string BranchTitle(const sessionfile::BranchInfo& b, int depth) {
  std::string text(TrimSpace(b.Meta.Name));
  if (text.empty()) text = std::string(TrimSpace(b.Preview));
  // A JSON label replaces the whole title and is not subject to the width below.
  if (auto label = StructuredBranchLabel(text)) return *label;
  // Deeper rows are indented more, so their titles get less room: 32 at depth 0, 28 at depth 1, 20
  // at depth 3, and 18 from depth 4 on.
  std::string out = OneLineBranch(text, std::max(18, 32 - 4 * depth));
  return out.empty() ? "(untitled)" : out;
}

// Depth-first printer for FormatBranchTree. `list` and `current` are references and must outlive
// it. `children` maps a parent id to indexes in `list`, and `printed` holds the indexes already
// written, which is what ends the recursion when parent links form a loop.
struct TreePrinter {
  const std::vector<sessionfile::BranchInfo>& list;
  const std::string& current;
  std::map<std::string, std::vector<size_t>> children;
  std::set<size_t> printed;
  std::string out;

  void Print(size_t i, const std::string& prefix, int depth, bool last) {
    // Marked before the children are visited, so a branch that is its own ancestor is not entered
    // again.
    printed.insert(i);
    const auto& b = list[i];
    const std::string turns = b.Turns == 1 ? "1 turn" : std::to_string(b.Turns) + " turns";
    out += prefix + (last ? "└─" : "├─") + " " + ShortBranchID(b.Meta.ID) + "  " + BranchTitle(b, depth) + "  " +
           turns + (b.Meta.ID == current ? "  current" : "") + "\n";
    auto it = children.find(b.Meta.ID);
    if (it == children.end()) return;
    // Printed children are dropped first, so that the closing "└─" goes to the last one that will
    // really be shown.
    std::vector<size_t> kids;
    for (size_t k : it->second) {
      if (!printed.contains(k)) kids.push_back(k);
    }
    for (size_t n = 0; n < kids.size(); ++n) {
      // Checked again because the recursion for an earlier child may have printed this one, which
      // can happen when two entries share an id.
      if (printed.contains(kids[n])) continue;
      // Below a last child the column is blank; below any other the bar goes on down to the next
      // sibling.
      Print(kids[n], prefix + (last ? "   " : "│  "), depth + 1, n + 1 == kids.size());
    }
  }
};

}  // namespace

Result<BranchTarget> ParseBranchTarget(std::string_view args) {
  const std::string_view text = TrimSpace(args);
  auto words = SplitFields(text);
  if (words.empty()) return BranchTarget{};
  auto turn = ParseInt(words[0]);
  // A first word that is no number makes the whole text the name, inner spaces included: "my idea"
  // stays "my idea".
  if (!turn) return BranchTarget{0, std::string(text), false};
  // Turns start at 1 here, so "0" and "-1 x" are refused instead of becoming branch names.
  if (*turn <= 0) return Error::New(std::string(kBranchUsage));
  // `text` is already trimmed, so its first word starts at offset 0 and the rest can be cut by
  // length.
  const std::string_view rest = text.substr(words[0].size());
  return BranchTarget{*turn, std::string(TrimSpace(rest)), true};
}

Result<RewindTarget> ParseRewind(std::string_view args, const std::vector<checkpoint::Meta>& checkpoints) {
  auto words = SplitFields(args);
  if (words.empty()) {
    if (checkpoints.empty()) return Error::New("no checkpoints available");
    // Takes the last element as the newest checkpoint, so the list must be in turn order.
    return RewindTarget{checkpoints.back().Turn, RewindScope::Both};
  }
  auto turn = ParseInt(words[0]);
  if (!turn) return Error::New("invalid turn: " + std::string(words[0]));
  // The number is not looked up in `checkpoints`; whether the turn exists is found out in
  // RewindTo. Unlike in "/branch", turn 0 is valid here.
  if (words.size() < 2) return RewindTarget{*turn, RewindScope::Both};
  const std::string scope = ToLowerASCII(words[1]);
  if (scope == "code") return RewindTarget{*turn, RewindScope::Code};
  if (scope == "conversation") return RewindTarget{*turn, RewindScope::Conversation};
  if (scope == "both") return RewindTarget{*turn, RewindScope::Both};
  return Error::New("unknown scope " + Quote(std::string(words[1])));
}

std::string OneLineBranch(std::string_view text, int max) {
  std::string collapsed;
  for (auto word : SplitFields(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (max <= 0) return collapsed;
  // Byte offsets of the characters, so that a cut never splits a multi-byte one. The loop ends
  // only if DecodeRune reports a width of at least 1.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < collapsed.size();) {
    starts.push_back(pos);
    pos += static_cast<size_t>(DecodeRune(collapsed, pos).second);
  }
  if (starts.size() <= static_cast<size_t>(max)) return collapsed;
  if (max == 1) return collapsed.substr(0, starts.size() > 1 ? starts[1] : collapsed.size());
  // Keeps max - 1 characters and adds the dots: with max 4, "审查 租赁 合同" becomes "审查 ...".
  return collapsed.substr(0, starts[static_cast<size_t>(max - 1)]) + "...";
}

std::string ShortBranchID(std::string_view id) {
  // The length test comes first because the checks after it read up to index 15. An id that
  // differs in any place, such as one with '-' at index 15, gets the plain cut below.
  if (id.size() >= 16 && AllDigits(id.substr(0, 8)) && id[8] == '-' && AllDigits(id.substr(9, 6)) && id[15] == '.') {
    std::string out = std::string(id.substr(4, 4)) + "-" + std::string(id.substr(9, 6));
    // Counts up to three digits after the dot: ".123456789" gives ".123", and with ".x" the count
    // is 0 and the dot is left out too.
    size_t n = 0;
    while (16 + n < id.size() && n < 3 && id[16 + n] >= '0' && id[16 + n] <= '9') ++n;
    if (n > 0) out += "." + std::string(id.substr(16, n));
    return out;
  }
  return OneLineBranch(id, 18);
}

Result<sessionfile::BranchInfo> ResolveBranch(const std::vector<sessionfile::BranchInfo>& branches, std::string_view reference) {
  // An empty reference is a prefix of every id, so it must be refused earlier, as SwitchBranch
  // does.
  const std::string r = ToLower(reference);
  std::vector<const sessionfile::BranchInfo*> candidates;
  for (const auto& b : branches) {
    const std::string id = ToLower(b.Meta.ID);
    // An exact id wins over earlier candidates, so an id that is also the prefix of a longer one
    // can still be reached.
    if (id == r) return b;
    const std::string name = ToLower(TrimSpace(b.Meta.Name));
    // Names must match in full, ids by prefix. The shortened id counts as well, so what the tree
    // prints can be typed back.
    if ((!name.empty() && name == r) || id.starts_with(r) || ToLower(ShortBranchID(b.Meta.ID)).starts_with(r)) {
      candidates.push_back(&b);
    } else if (b.Path == reference) {
      return b;
    }
  }
  if (candidates.size() == 1) return *candidates[0];
  if (candidates.empty()) return Error::New("branch " + Quote(reference) + " not found");
  // Two or more matches are refused rather than settled by list order.
  return Error::New("branch " + Quote(reference) + " is ambiguous");
}

std::string BranchDisplayName(const sessionfile::BranchInfo& branch) {
  const std::string_view name = TrimSpace(branch.Meta.Name);
  return name.empty() ? branch.Meta.ID : fmt::format("{} ({})", name, branch.Meta.ID);
}

std::string FormatBranchTree(const std::vector<sessionfile::BranchInfo>& branches, const std::string& current_id) {
  if (branches.empty()) return "branches: none";
  TreePrinter p{branches, current_id, {}, {}, "branches:\n"};
  std::map<std::string, size_t> by_id;
  // Serves to tell whether a parent is in the list. A branch whose parent is gone becomes a root,
  // so it still shows up.
  for (size_t i = 0; i < branches.size(); ++i) by_id.emplace(branches[i].Meta.ID, i);
  std::vector<size_t> roots;
  for (size_t i = 0; i < branches.size(); ++i) {
    const std::string& parent = branches[i].Meta.ParentID;
    if (!parent.empty() && by_id.contains(parent)) {
      p.children[parent].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  for (size_t n = 0; n < roots.size(); ++n) p.Print(roots[n], "", 0, n + 1 == roots.size());
  // Branches whose parents form a loop all have a known parent, so none of them is a root. With A
  // under B and B under A, this pass starts at the one listed first and prints the other below it.
  for (size_t i = 0; i < branches.size(); ++i) {
    if (!p.printed.contains(i)) p.Print(i, "", 0, true);
  }
  while (p.out.ends_with("\n")) p.out.pop_back();
  return p.out;
}

// Warns the user and returns the same error, so a failure is told once and callers such as
// HandleBranchCommand may ignore the result.
Error Controller::RewindFail(Error err) {
  Notice(err.Text(), event::Level::Warn);
  return err;
}

Status Controller::Rewind(int64_t turn, RewindScope scope) {
  // An enum class value can be cast from any int, so the scope is checked here. ParseRewind yields
  // only the three named ones and its caller goes straight to RewindTo.
  if (scope != RewindScope::Code && scope != RewindScope::Conversation && scope != RewindScope::Both) {
    return RewindFail(Error::New("rewind: unknown scope"));
  }
  return RewindTo(turn, scope);
}

Status Controller::RewindTo(int64_t turn, RewindScope scope) {
  // Tested before the guard because the clean-up below dereferences executor_ on each way out.
  if (!CheckpointBoundary(turn).first || !executor_) return RewindFail(Error::New("checkpoints unavailable"));
  if (Status st = BeginSessionTransition("rewind"); !st.ok()) return RewindFail(st.error());
  // Declared only after the transition has begun, so a refused one is not ended here. The reset
  // runs on every later return, also after a restore that failed with some files already changed,
  // and while the transition still holds.
  struct Done {
    Controller* c;
    ~Done() {
      c->executor_->ResetFileCAS();
      c->EndSessionTransition();
    }
  } done{this};
  // Read under the guard: no turn can begin and move the boundaries meanwhile.
  const auto [store, bound] = CheckpointBoundary(turn);
  if (!store) return RewindFail(Error::New("checkpoints unavailable"));

  if (scope != RewindScope::Conversation) {
    auto res = store->RestoreCode(turn);
    if (res.error) return RewindFail(Error::Wrap("rewind code", *res.error));
    if (!res.written.empty() || !res.deleted.empty()) {
      Notice(fmt::format("rewound code to turn {} — {} file(s) restored, {} removed", turn, res.written.size(),
                         res.deleted.size()));
    }
  }
  // Files only: the messages stay, and so do the checkpoints, which are dropped only together with
  // the conversation.
  if (scope == RewindScope::Code) return Ok();
  if (!bound) {
    return RewindFail(Error::New(fmt::format("conversation rewind unavailable for turn {} (resumed session)", turn)));
  }
  auto session = CurrentSession();
  auto messages = session->Snapshot();
  // The bound is the number of messages before the turn. A history shorter than that no longer
  // contains the point; one of equal length is valid and loses nothing.
  if (static_cast<int64_t>(messages.size()) < *bound) {
    return RewindFail(Error::New(fmt::format(
        "conversation rewind unavailable for turn {}: the conversation was compacted past this point", turn)));
  }
  messages.resize(static_cast<size_t>(*bound));
  Status st = session->Replace(std::move(messages));
  if (st.ok()) {
    // The scope is logged as its number, 2 for both, so renumbering RewindScope would change what
    // existing logs say.
    st = session->AppendAudit("session/rewind", json::Value{{"turn", turn}, {"scope", static_cast<int>(scope)}});
  }
  if (!st.ok()) return RewindFail(Error::Wrap("audit conversation rewind", st.error()));
  // Done only after the history is replaced and audited, so a failure before this point keeps the
  // checkpoints.
  store->TruncateFrom(turn);
  // The conversation is already rewound in memory, so a failed save is only logged.
  if (Status saved = SnapshotSession(false); !saved.ok()) {
    log::Warn("controller", "snapshot after rewind", {{"err", saved.error().Text()}});
  }
  Notice(fmt::format("rewound conversation to turn {}", turn));
  return Ok();
}

Result<std::vector<sessionfile::BranchInfo>> Controller::Branches() {
  if (TrimSpace(session_dir_).empty()) return Error::New("session persistence is disabled");
  // Saves first, so that the list read from the folder reflects the current conversation.
  // SwitchBranch relies on this to store the session it is about to leave.
  VUSK_TRY(SnapshotSession(false));
  return sessionfile::ListBranches(session_dir_);
}

std::string Controller::BranchTreeText() {
  auto list = Branches();
  // The error becomes the text itself, which is why Branches does not warn through RewindFail.
  if (!list.ok()) return "branches: " + list.error().Text();
  return FormatBranchTree(*list, sessionfile::BranchID(SessionPath()));
}

Result<sessionfile::BranchInfo> Controller::SwitchBranch(const std::string& reference) {
  const std::string ref(TrimSpace(reference));
  if (ref.empty()) return RewindFail(Error::New("usage: /switch <branch id|name>"));
  if (Status st = BeginSessionTransition("switch branches"); !st.ok()) return RewindFail(st.error());
  struct Done {
    Controller* c;
    ~Done() { c->EndSessionTransition(); }
  } done{this};
  auto list = Branches();
  if (!list.ok()) return RewindFail(list.error());
  auto entry = ResolveBranch(*list, ref);
  if (!entry.ok()) return RewindFail(entry.error());
  if (TrimSpace(entry->Path).empty() || !sessionfile::IsVisibleSession(entry->Path)) {
    return RewindFail(Error::New("branch " + Quote(ref) + " not found"));
  }
  // A link in the session folder would make every later save of this branch land elsewhere.
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report a regular file.
  if (::lstat(entry->Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return RewindFail(Error::New("branch session file is not a regular file: " + entry->Path));
  }
  auto session = sessionfile::LoadSession(entry->Path);
  if (!session.ok()) return RewindFail(session.error());
  if (Status bound = InstallBranchSession(*session, entry->Path, "session/switched",
                                          json::Value{{"branch", entry->Meta.ID}}, "bind branch audit");
      !bound.ok()) {
    return RewindFail(bound.error());
  }
  Notice("switched to branch " + BranchDisplayName(*entry));
  return *entry;
}

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  std::lock_guard lock(ckpt_mu_);
  return checkpoints_ ? checkpoints_->List() : std::vector<checkpoint::Meta>{};
}

// Gives the store and the message count at which `turn` began. No store yields two empty values; a
// store without a record of the turn yields the store and an empty bound, and callers tell the two
// apart. The pointer is copied under the lock, so the store stays alive after the lock is
// released.
std::pair<std::shared_ptr<checkpoint::Store>, std::optional<int64_t>> Controller::CheckpointBoundary(
    int64_t turn) const {
  std::shared_ptr<checkpoint::Store> store;
  {
    std::lock_guard lock(ckpt_mu_);
    store = checkpoints_;
  }
  if (!store) return {nullptr, std::nullopt};
  const auto bounds = store->Bounds();
  const auto it = bounds.find(turn);
  return {store, it == bounds.end() ? std::nullopt : std::optional<int64_t>(it->second)};
}

// True only if the history still reaches the bound, the same test that RewindTo makes before it
// cuts.
bool Controller::CheckpointHasBoundary(int64_t turn) const {
  if (!executor_) return false;
  const auto bound = CheckpointBoundary(turn).second;
  return bound && *bound <= static_cast<int64_t>(MessageCount());
}

Status Controller::SummarizeFrom(const Context& ctx, int64_t turn) { return SummarizeAt(ctx, turn, true); }
Status Controller::SummarizeUpTo(const Context& ctx, int64_t turn) { return SummarizeAt(ctx, turn, false); }

Status Controller::SummarizeAt(const Context& ctx, int64_t turn, bool from) {
  if (!executor_) return RewindFail(Error::New("checkpoints unavailable"));
  // Claimed like a turn for as long as the model writes: a turn, rewind or switch meanwhile would
  // be lost when the summary replaces the history. Cancel stops it as it stops a turn.
  auto [sctx, cancel] = Context::WithCancel(ctx);
  // Test and claim share one lock, so two callers cannot both find the session free.
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    if (running_ || session_transition_) {
      refused = Error::New(running_ ? "cannot summarize while a turn is running"
                                    : "cannot summarize while another session transition is in progress");
    } else {
      running_ = true;
      cancel_ = cancel;
      canceling_ = false;
    }
  }
  // Told after the lock is let go: the sink may ask the controller for its state.
  if (refused) {
    cancel();
    return RewindFail(*refused);
  }
  // Declared only once the claim is made; the refused path above must not clear another turn's
  // flags. The flags are reset under the lock and the context is cancelled outside it.
  struct Done {
    Controller* c;
    std::function<void()> cancel;
    ~Done() {
      {
        std::lock_guard lock(c->mu_);
        c->running_ = false;
        c->cancel_ = nullptr;
        c->canceling_ = false;
      }
      cancel();
    }
  } done{this, cancel};
  const auto [store, bound] = CheckpointBoundary(turn);
  // Also catches a missing store, since that comes with an empty bound; past this line `store` is
  // not null.
  if (!bound) {
    return RewindFail(Error::New(fmt::format("summarize unavailable for turn {} (resumed session)", turn)));
  }
  Status st = from ? executor_->SummarizeFrom(sctx, *bound) : executor_->SummarizeUpTo(sctx, *bound);
  // Stopped by the one who asked (Cancel, or a caller that gave up): no failure to warn about;
  // the caller knows, and nothing changed.
  if (!st.ok() && sctx.Done()) return st.error();
  if (!st.ok()) return RewindFail(st.error());
  // The bounds are positions in the old history, which the summary has replaced, so a later rewind
  // must not cut at them.
  store->ForgetBounds();
  if (Status saved = SnapshotSession(false); !saved.ok()) {
    log::Warn("controller", "post-summarize snapshot", {{"err", saved.error().Text()}});
  }
  return Ok();
}

// Returns true when the text was one of these commands, even if it failed, and false to let the
// caller go on with it.
bool Controller::HandleBranchCommand(const std::string& trimmed) {
  const auto rest = [&](size_t word) { return std::string(TrimSpace(std::string_view(trimmed).substr(word))); };
  const auto is = [&](std::string_view word) {
    if (!trimmed.starts_with(word)) return false;
    // The word must end or be followed by white space, so "/branches" is not taken for "/branch".
    return trimmed.size() == word.size() || IsSpace(static_cast<unsigned char>(trimmed[word.size()]));
  };
  // Failures below were already told as warnings (RewindFail).
  if (trimmed == "/tree") {
    Notice(BranchTreeText());
    return true;
  }
  if (is("/branch")) {
    // 7 is the length of "/branch", and "/rewind" and "/switch" are just as long.
    auto target = ParseBranchTarget(rest(7));
    if (!target.ok()) {
      // A parser only returns its error, so it has to be told here.
      Notice(target.error().Text());
    } else if (target->from_turn) {
      (void)ForkNamed(target->turn - 1, target->name);
    } else {
      (void)Branch(target->name);
    }
    return true;
  }
  if (is("/rewind")) {
    auto target = ParseRewind(rest(7), Checkpoints());
    if (!target.ok()) {
      // Each parse failure shows the usage line, whatever the parser's own text says.
      Notice(std::string(kRewindUsage));
      return true;
    }
    (void)RewindTo(target->turn, target->scope);
    return true;
  }
  if (is("/switch")) {
    (void)SwitchBranch(rest(7));
    return true;
  }
  return false;
}

}  // namespace vusk::control
