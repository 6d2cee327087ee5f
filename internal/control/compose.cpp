/*
 * Builds the text sent for a user message by wrapping it from the inside out, and takes those
 * wrappers off again when the message is shown. Typed text first passes the host-imitation check,
 * whose list of openings also serves to recognise system-written messages. The memory operations
 * write to disk, reload the set and queue a note in mem_pending_; the next ComposeWith drains that
 * queue. Writers hold mem_write_mu_ from reading the set to publishing its successor and take
 * mem_mu_ only inside it, while composing needs mem_mu_ alone.
 */
#include "internal/control/compose.h"

#include "internal/agent/reasoning_language.h"
#include "internal/agent/turn_texts.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::control {

// StripComposePrefixes matches this text byte for byte, so after a change of wording, messages
// composed with the earlier wording keep their prefix when stripped. NeutraliseHostText depends on
// its first 16 bytes.
const std::string kPlanModePrefix =
    "[Plan mode — read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task, ask are "
    "available; writers are refused by the harness). Before planning, if a decision that is genuinely the "
    "user's — tech stack, an ambiguous requirement, scope, an irreversible choice — would materially shape "
    "the plan and you can't settle it from the codebase or a sensible default, use the ask tool to clarify it "
    "first; otherwise pick the obvious default and state the assumption in the plan instead of asking. Then "
    "present a LAYERED plan as your reply and stop — do not write files, edit, or run side-effecting bash. "
    "Structure the plan as a two-level markdown list so it becomes a layered task list: each PHASE is a "
    "top-level numbered list item (a coherent milestone, e.g. \"1. Add the config loader\"), and each phase's "
    "concrete, verifiable sub-steps are bullets indented beneath it (e.g. \"   - parse the TOML into "
    "Config\"). Use plain numbered list items for phases — do NOT write phases as markdown headings (##, ###) "
    "— so both levels parse. Keep phases few (about 2-6). The user will be asked to approve before any "
    "changes are made.]";

// Must keep beginning with the first entry of SyntheticPrefixes, which is spelled out there
// separately.
const std::string kPlanApprovedMessage =
    "Plan approved — plan mode is off; you’re cleared to make the changes without asking again. Implement the "
    "plan now. Use this serial workflow: 1) mark the first sub-step in_progress with todo_write (this "
    "establishes the task list); 2) execute the sub-step; 3) call complete_step with evidence — the host then "
    "marks that sub-step completed and moves the next one to in_progress for you. Repeat 2–3 for each "
    "remaining sub-step. You don’t need another todo_write to mark steps completed; each complete_step "
    "advances the list. Sign off one sub-step at a time — never batch multiple completions.";

namespace {

// The text before the first full stop, without the stop, or the whole text when there is none. Any
// dot counts, even one inside a name such as "agent.max_steps".
std::string FirstSentence(std::string_view text) {
  const size_t dot = text.find('.');
  return std::string(dot == std::string_view::npos ? text : text.substr(0, dot));
}

constexpr std::string_view kHostTags[] = {"<background-jobs>", "<memory-update>", "<reasoning-language>",
                                          "<active-goal>"};
// Each entry ends in a blank, which StripReferencedContextPrefix relies on to find where the tag
// name stops.
constexpr std::string_view kRefPrefixes[] = {"<file ", "<dir ", "<resource ", "<image ", "<audio "};
constexpr std::string_view kUserWrote = "User wrote: ";

}  // namespace

const std::vector<std::string>& SyntheticPrefixes() {
  // Built once on first use, so callers may keep the reference. Deriving entries from the agent's
  // own constants keeps recognition in step when those texts are reworded. The budget nudge is cut
  // at " —" rather than at a full stop, and if the dash were absent, find would give npos and the
  // whole head would be used.
  static const std::vector<std::string> list = {
      "Plan approved — plan mode is off",
      FirstSentence(agent::kReadinessRetryHead),
      FirstSentence(agent::kExecutorHandoffNudgeText),
      FirstSentence(agent::kRecoveryAfterToolCallText),
      FirstSentence(agent::kRecoveryAfterTextText),
      FirstSentence(agent::kRecoveryBeforeTextText),
      FirstSentence(agent::kEmptyFinalText),
      FirstSentence(agent::kAnswerCutText),
      "<compaction-summary>",
      "Summary of the later conversation (compacted from here on):",
      "Summary of earlier conversation (compacted up to here):",
      "Continue pursuing the active goal.",
      "The agent signaled goal completion and all tasks are marked done.",
      "Goal signaled complete but issues remain:",
      "No tool calls in recent turns.",
      std::string(agent::kBudgetNudgeHead.substr(0, agent::kBudgetNudgeHead.find(" —"))),
      "Start pursuing the active goal now.",
  };
  return list;
}

bool IsSyntheticUserMessage(std::string_view content) {
  // The blocks stand in front of the message proper, so a prefix test on the raw content would
  // miss "Continue pursuing the active goal." behind a memory update.
  const std::string t(TrimSpace(sessionfile::StripTransientUserBlocks(content)));
  if (t == kPlanApprovedMessage) return true;
  for (const std::string& p : SyntheticPrefixes()) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

// Looks only at the start of the trimmed text; a tag further in stays as typed. When something
// matches, the leading white space is kept and the trailing white space is dropped.
std::string NeutraliseHostText(std::string_view text) {
  const std::string_view body = TrimSpace(text);
  // The pointer difference counts the leading white space, which requires body to be a view into
  // text. For "  <background-jobs>x" lead is 2, and the result is two blanks, "&lt;" and
  // "background-jobs>x".
  const size_t lead = body.empty() ? 0 : static_cast<size_t>(body.data() - text.data());
  for (std::string_view tag : kHostTags) {
    if (body.starts_with(tag)) return std::string(text.substr(0, lead)) + "&lt;" + std::string(body.substr(1));
  }
  // Sixteen bytes reach "[Plan mode — r", as the dash takes three, so a reworded imitation of the
  // prefix is caught as well as an exact copy.
  if (body.starts_with(std::string_view(kPlanModePrefix).substr(0, 16)) || IsSyntheticUserMessage(body)) {
    return std::string(text.substr(0, lead)) + std::string(kUserWrote) + std::string(body);
  }
  return std::string(text);
}

// One bullet for each note, in queue order. A note containing line breaks, such as the one from
// SaveDoc, runs on below its bullet.
std::string MemoryUpdateBlock(const std::vector<std::string>& notes) {
  std::string out =
      "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
  for (const std::string& n : notes) out += "- " + n + "\n";
  return out + "</memory-update>\n\n";
}

std::string BackgroundJobsBlock(std::string_view note) {
  return "<background-jobs>\n" + std::string(note) + "\n</background-jobs>\n\n";
}

// Undoes ComposeWith from the outside in: the transient blocks precede the plan prefix, which can
// only be matched at the start once they are gone. A block that follows the prefix, such as an
// active goal, therefore stays.
std::string StripComposePrefixes(std::string_view content) {
  std::string rest = sessionfile::StripTransientUserBlocks(content);
  const std::string with_gap = kPlanModePrefix + "\n\n";
  if (rest.starts_with(with_gap)) {
    rest.erase(0, with_gap.size());
  } else if (rest.starts_with(kPlanModePrefix)) {
    rest.erase(0, kPlanModePrefix.size());
  }
  return std::string(TrimSpace(rest));
}

// Without the label the text comes back untouched, white space included. With it, leading
// reference blocks are dropped one by one until something else begins; if nothing follows them the
// result is empty.
std::string StripReferencedContextPrefix(std::string_view text) {
  constexpr std::string_view kLabel = "Referenced context:";
  const std::string_view t = TrimSpace(text);
  if (!t.starts_with(kLabel)) return std::string(text);
  std::string_view r = TrimSpace(t.substr(kLabel.size()));
  for (;;) {
    r = TrimSpace(r);
    if (r.empty()) return {};
    bool block = false;
    for (std::string_view p : kRefPrefixes) block = block || r.starts_with(p);
    if (!block) return std::string(r);
    const size_t space = r.find(' ');
    const std::string close = "</" + std::string(r.substr(1, space - 1)) + ">";
    const size_t end = r.find(close);
    // An unclosed block is returned whole, so that no part of the user's question is lost with it.
    if (end == std::string_view::npos) return std::string(r);
    r = r.substr(end + close.size());
  }
}

std::string StripUserFacingPrefixes(std::string_view content) {
  return StripReferencedContextPrefix(StripComposePrefixes(content));
}

// The note is never empty: trimming comes first, so "# " shrinks to "#" and is no note. A trailing
// newline is harmless for the same reason, while one inside the text leaves it an ordinary
// message.
std::optional<std::string> MemoryQuickAddNote(std::string_view input) {
  const std::string_view t = TrimSpace(input);
  if (t.find('\n') != std::string_view::npos) return std::nullopt;
  if (!(t.starts_with("# ") || t.starts_with("#\t"))) return std::nullopt;
  return std::string(TrimSpace(t.substr(1)));
}

// An empty string means the bare command and nullopt means some other input. The separator is
// required, so "/rememberx" does not match; 9 is the length of "/remember".
std::optional<std::string> RememberCommandNote(std::string_view input) {
  const std::string_view t = TrimSpace(input);
  if (t == "/remember") return std::string();
  if (t.starts_with("/remember ") || t.starts_with("/remember\t")) return std::string(TrimSpace(t.substr(9)));
  return std::nullopt;
}

// --- Composition --------------------------------------------------------------------------

std::string Controller::Compose(const std::string& text) { return ComposeWith(text, InputAuthor::User); }

// Later steps prepend, so the finished order is jobs, memory update, reasoning language, plan
// prefix, then the goal and text. Composing has side effects: the queued notes and completed-job
// note are consumed, so call it once per message.
std::string Controller::ComposeWith(const std::string& text, InputAuthor author) {
  std::string language;
  bool plan;
  {
    // Copies the settings under one lock so they belong together; the text is built after its
    // release.
    std::lock_guard lock(mu_);
    language = reasoning_language_;
    plan = plan_mode_;
  }
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mem_mu_);
    // Swapping empties the queue in the same locked step that reads it, so a note added meanwhile
    // waits for the next message and none is repeated.
    notes.swap(mem_pending_);
  }
  // The goal block goes on after the user's text is neutralised: it is the host's own, as are
  // the controller's own texts, which pass unchanged.
  std::string out = WithGoalBlock(author == InputAuthor::Host ? text : NeutraliseHostText(text));
  if (plan) out = kPlanModePrefix + "\n\n" + out;
  out = agent::WithReasoningLanguage(out, language);
  if (!notes.empty()) out = MemoryUpdateBlock(notes) + out;
  if (jobs_) {
    const std::string note = jobs_->DrainCompletedNoteForSession(ParentSessionID());
    if (!note.empty()) out = BackgroundJobsBlock(note) + out;
  }
  return out;
}

// Adds the language block only. Pending notes, job updates and plan mode are left alone, so the
// notes still reach the next message built by ComposeWith.
std::string Controller::ComposeSynthetic(const std::string& text) const {
  std::string language;
  {
    std::lock_guard lock(mu_);
    language = reasoning_language_;
  }
  return agent::WithReasoningLanguage(text, language);
}

// --- Memory ---------------------------------------------------------------------------------

std::shared_ptr<const memory::Set> Controller::Memory() const {
  std::lock_guard lock(mem_mu_);
  return mem_set_;
}

// Callers hold mem_write_mu_; otherwise a slower reload could put an older set over a newer one.
// An empty note is not queued, but the set is still reloaded.
void Controller::ApplyWrite(const std::shared_ptr<const memory::Set>& set, const std::string& note) {
  // Loads before taking mem_mu_, so that reading the files does not hold up Memory or ComposeWith.
  std::shared_ptr<const memory::Set> reloaded = set ? memory::Load(memory::Options{set->CWD, set->UserDir}) : nullptr;
  std::lock_guard lock(mem_mu_);
  if (!note.empty()) mem_pending_.push_back(note);
  if (reloaded) mem_set_ = std::move(reloaded);
}

// An empty path as a successful result means there is no memory set and nothing was written;
// callers must check for it. A failed append returns before ApplyWrite, so no note announces a
// change that did not happen.
Result<std::string> Controller::QuickAdd(const std::string& scope, const std::string& note) {
  std::lock_guard write(mem_write_mu_);
  auto set = Memory();
  if (!set) return std::string();
  const std::string path = memory::DocPath(set.get(), scope);
  if (path.empty()) return Error::New("no target file for memory scope " + Quote(scope));
  VUSK_TRY(memory::AppendDoc(path, note));
  ApplyWrite(set, note);
  return path;
}

Result<std::string> Controller::SaveDoc(const std::string& scope, const std::string& text) {
  std::lock_guard write(mem_write_mu_);
  auto set = Memory();
  if (!set) return std::string();
  const std::string path = memory::DocPath(set.get(), scope);
  VUSK_TRY(memory::WriteDoc(set.get(), path, text));
  // The note carries the full new text, so the next message shows the edited contents and not just
  // the fact of an edit.
  ApplyWrite(set, "Memory file " + path + " was just edited. Its current contents:\n" +
                      std::string(TrimSpace(text)));
  return path;
}

// A gap is only remembered and is written as one blank before the next visible character, so "a \n
// b" becomes "a b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char ch : TrimSpace(s)) {
    // The cast matters for UTF-8: std::isspace is undefined for negative values other than EOF,
    // which bytes from 0x80 up become where char is signed.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

std::string FirstCodePoints(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE4 >> 4 is 0xE, so "中" counts as three bytes. A
    // stray continuation byte counts as one code point of one byte, so the loop always advances.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Clamped so that a sequence cut off at the end cannot carry i past the text.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

Result<std::string> Controller::SaveMemory(const memory::Memory& memory) {
  std::lock_guard write(mem_write_mu_);
  auto set = Memory();
  if (!set) return std::string();
  const std::string path = VUSK_TRY(set->Store.Save(memory));
  // Collapsing the description keeps it on a single line of its bullet in the update block.
  ApplyWrite(set, "Saved memory \"" + memory.Name + "\": " + CollapseSpace(memory.Description));
  return path;
}

// With no memory set this succeeds without archiving or queuing anything.
Status Controller::ForgetMemory(const std::string& name) {
  std::lock_guard write(mem_write_mu_);
  auto set = Memory();
  if (!set) return Ok();
  VUSK_TRY(set->Store.Archive(name));
  ApplyWrite(set, "Forgot memory \"" + name +
                      "\" — disregard its line still shown in the saved-memories index until next session.");
  return Ok();
}

void Controller::QueueMemory(const std::string& note) {
  std::lock_guard write(mem_write_mu_);
  auto set = Memory();
  if (set) {
    ApplyWrite(set, note);
    return;
  }
  // With no set there is nothing to reload, but the note still has to reach the next message.
  std::lock_guard lock(mem_mu_);
  if (!note.empty()) mem_pending_.push_back(note);
}

void Controller::RememberProjectNote(const std::string& note) {
  if (note.empty()) {
    Notice("nothing to remember");
    return;
  }
  Result<std::string> path = QuickAdd("project", note);
  // Turns QuickAdd's empty path into an error, since the notice would otherwise claim success and
  // name no file.
  if (path.ok() && path->empty()) path = Error::New("memory unavailable");  // nothing was written
  if (!path.ok()) {
    Notice("memory: " + path.error().Text());
    return;
  }
  Notice("remembered → " + *path);
}

}  // namespace vusk::control
