/*
 * Serves the marketing panel: each bound method checks its JSON arguments and calls the hub, which
 * works on the signed-in account's store under a process-wide mutex. Reading gathers the markdown
 * files and asset names into one object. Editing goes through one shared frame, whose callback
 * reads the target file and hands back its old and new text. Launching takes a second mutex before
 * the hub's own. Each path opens the store afresh and settles unfinished work before doing its
 * own.
 */
#include "desktop/marketing/marketing_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "desktop/marketing/marketing_journal.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

// The first seven characters: "2026-12-05" gives "2026-12".
std::string MonthOf(std::string_view date) { return std::string(date.substr(0, 7)); }

// The three argument readers check the length before indexing and convert nothing: the text "1" is
// no integer and the number 1 is no flag. The message names the argument, not its position.
Result<std::string> StringAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

Result<int64_t> IntAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_number_integer()) return Error::New(std::string(what) + " must be an integer");
  return args[i].get<int64_t>();
}

Result<bool> FlagAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_boolean()) return Error::New(std::string(what) + " must be a boolean");
  return args[i].get<bool>();
}

// The JSON null that a successful edit answers with; the new state comes from a later overview
// call.
json::Value Nothing() { return json::Value(); }

}  // namespace

// Not recursive, so code running under it, an edit's build callback included, must not call a hub
// method that takes it again.
std::mutex& marketingMu() {
  static std::mutex mu;
  return mu;
}

std::mutex& marketingLaunchMu() {
  static std::mutex mu;
  return mu;
}

// Looks at the folder by name, through the opened descriptor, and by name again; device and inode
// must agree, so the folder listed is the one that was checked. A missing folder gives an empty
// list, not an error. One visible link fails the whole listing instead of being left out.
Result<std::vector<std::string>> listMarketingAssets(const MarketingStore& store) {
  struct stat first {};
  if (::fstatat(store.root.get(), "assets", &first, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail("读取经营资产目录失败");
  }
  if (S_ISLNK(first.st_mode) || !S_ISDIR(first.st_mode)) return Fail("经营资产目录不是安全目录");
  // O_NOFOLLOW makes the open fail if a link took the folder's place after the first look.
  const int fd = ::openat(store.root.get(), "assets", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("经营资产目录不可读");
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return Fail("经营资产目录不可读");
  }
  // The stream owns fd from here on: closedir closes it too, so fd may still be used below but
  // never closed separately.
  std::unique_ptr<DIR, int (*)(DIR*)> held(dir, ::closedir);
  struct stat self {}, again {};
  if (::fstat(fd, &self) != 0 || ::fstatat(store.root.get(), "assets", &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(again.st_mode) || self.st_dev != first.st_dev || self.st_ino != first.st_ino ||
      again.st_dev != first.st_dev || again.st_ino != first.st_ino) {
    return Fail("经营资产目录在打开期间已变化");
  }
  VUSK_TRY(verifyMarketingStore(store));
  // Read whole (one more than the limit at most) before judging, so the count decides first.
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Fail("经营资产目录不可读");
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, e->d_type);
    // Hidden entries count here: 1999 visible and 2 hidden ones make 2001, which is refused.
    if (entries.size() > kMarketingAssetsMax) return Fail("经营资产数量超出安全限制");
  }
  std::vector<std::string> names;
  for (const auto& [name, type] : entries) {
    // Skipped before the link test, so a hidden link does not fail the listing.
    if (name.starts_with('.')) continue;
    bool link = type == DT_LNK;
    // Some file systems leave the type out, so the entry itself is looked at. A lookup that fails,
    // as for an entry just removed, is treated like a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      link = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
    }
    if (link) return Fail("经营资产目录包含不安全链接");
    names.push_back(name);
  }
  // Descending byte order, so names that begin with a date, such as "2026-12-01" and "2026-11-30",
  // come out latest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Finishes interrupted edits and launches before reading, so the revision and the files describe
// settled state. A file that does not exist leaves its fields at their defaults; a read that fails
// ends the whole overview, so no partial result is returned.
Result<MarketingOverviewData> MarketingHub::overview() {
  std::lock_guard hub(marketingMu());
  AuthSession& session = deps_.tabs.account().session;
  const MarketingStore store = VUSK_TRY(openMarketingStore(session));
  VUSK_TRY(recoverMarketingMutation(store, session.caseFolderGrantOpsMu(), ""));
  VUSK_TRY(launches_.recover(store));

  MarketingOverviewData d;
  d.dataDirectory = marketingDataLocator(store.scopeID);
  d.legacyDataPending = store.legacyPending;
  d.revision = VUSK_TRY(readMarketingRevision(store));
  auto read = [&](std::string_view name) { return readMarketingFile(store, name, kMarketingFileLimit); };
  const auto [positioning, has_positioning] = VUSK_TRY(read("positioning.md"));
  if (has_positioning) {
    d.hasPositioning = true;
    d.positioningMD = positioning;
    d.oneLiner = sectionFirstLine(positioning, "一句话定位");
    d.subtitle = positioningSubtitle(positioning);
  }
  // Only the draft's existence is reported; its text is dropped.
  d.hasDraft = VUSK_TRY(read("positioning-draft.md")).second;
  std::tie(d.strategyMD, d.hasStrategy) = VUSK_TRY(read("strategy.md"));
  std::tie(d.flywheelMD, d.hasFlywheel) = VUSK_TRY(read("flywheel.md"));
  const auto [goals, has_goals] = VUSK_TRY(read("goals.md"));
  if (has_goals) parseGoals(goals, d);
  const auto [plan, has_plan] = VUSK_TRY(read("plan.md"));
  if (has_plan) std::tie(d.planTitle, d.planItems) = parsePlan(plan);
  const auto [ledger, has_ledger] = VUSK_TRY(read("ledger.md"));
  if (has_ledger) parseLedger(ledger, MonthOf(marketingLocalDate()), d);
  d.assetNames = VUSK_TRY(listMarketingAssets(store));
  // Checked again after the last read: a store that no longer verifies gives an error, not the
  // data collected from it.
  VUSK_TRY(verifyMarketingStore(store));
  return d;
}

// The values identify the request and the callback produces the change. The callback runs under
// the hub mutex and only after both recoveries, so the text it reads already includes any edit
// finished here. It is called before this returns, which is why callers may capture their locals
// by reference.
Status MarketingHub::edit(std::string_view kind, const std::vector<std::string>& values, std::string_view target,
                          const std::function<Result<Edit>(const MarketingStore&)>& build) {
  std::lock_guard hub(marketingMu());
  AuthSession& session = deps_.tabs.account().session;
  const MarketingStore store = VUSK_TRY(openMarketingStore(session));
  // Launch recovery can fail, and then no edit is made either.
  VUSK_TRY(launches_.recover(store));
  // Hashed from the kind and values alone, never from file contents, so the same request gives the
  // same intent before and after a crash.
  const std::string intent = marketingMutationIntentHash(kind, values);
  // A repeat of an edit a crash left half done: finishing it is all there is to do.
  if (VUSK_TRY(recoverMarketingMutation(store, session.caseFolderGrantOpsMu(), intent))) return Ok();
  const Edit e = VUSK_TRY(build(store));
  return commitMarketingMutation(store, session.caseFolderGrantOpsMu(), kind, intent, target, e.originalExists,
                                 e.original, e.updated);
}

// The wanted state is passed, not a flip: ticking item 1 has the values "1" and "true", so a
// repeat after a crash cannot untick it.
Status MarketingHub::togglePlanItem(int64_t index, bool done) {
  return edit("toggle_plan", {std::to_string(index), done ? "true" : "false"}, "plan.md",
              [&](const MarketingStore& store) -> Result<Edit> {
                const auto [plan, exists] = VUSK_TRY(readMarketingFile(store, "plan.md", kMarketingFileLimit));
                if (!exists) return Fail("行动计划尚未建立");
                // Not inside the braces: an early return there would leak the members made so far.
                std::string updated = VUSK_TRY(desktop::togglePlanItem(plan, index, done));
                return Edit{.originalExists = true, .original = plan, .updated = std::move(updated)};
              });
}

// Both values are put in their accepted form before the intent is hashed, and bad input fails
// before the store is opened. The date is not among the hashed values, so a repeat after midnight
// still matches the unfinished request.
Status MarketingHub::logLead(std::string_view source_in, std::string_view matter_in) {
  const std::string source = VUSK_TRY(leadSourceValue(source_in));
  const std::string matter = VUSK_TRY(leadMatterValue(matter_in));
  return edit("log_lead", {source, matter}, "ledger.md", [&](const MarketingStore& store) -> Result<Edit> {
    const auto [ledger, exists] = VUSK_TRY(readMarketingFile(store, "ledger.md", kMarketingFileLimit));
    // A missing ledger is no error here, unlike for a stage change: the flag tells appendLead that
    // there is no text to extend.
    return Edit{.originalExists = exists,
                .original = ledger,
                .updated = appendLead(ledger, exists, source, matter, marketingLocalDate())};
  });
}

// The stage is checked first, so an unknown one is reported even when no ledger exists.
Status MarketingHub::advanceLead(int64_t row, std::string_view stage_in) {
  const std::string stage(stage_in);
  if (!knownMarketingLeadStage(stage)) return Error::New("unknown stage " + Quote(stage));
  return edit("advance_lead", {std::to_string(row), stage}, "ledger.md", [&](const MarketingStore& store) -> Result<Edit> {
    const auto [ledger, exists] = VUSK_TRY(readMarketingFile(store, "ledger.md", kMarketingFileLimit));
    if (!exists) return Fail("案源台账尚未建立");
    std::string updated = VUSK_TRY(desktop::advanceLead(ledger, row, stage));
    return Edit{.originalExists = true, .original = ledger, .updated = std::move(updated)};
  });
}

Result<json::Value> MarketingHub::launchSessionWithOperation(std::string_view kind_in, bool reuse,
                                                             std::string_view operation_id) {
  // This order, launch mutex then hub mutex, must hold wherever both are taken; the reverse order
  // elsewhere could deadlock.
  std::lock_guard launch(marketingLaunchMu());
  std::lock_guard hub(marketingMu());
  // Trimmed before validation and launch, so " plan" and "plan" are one kind, and a blank kind
  // becomes "default".
  std::string kind(TrimSpace(kind_in));
  if (kind.empty()) kind = "default";
  const std::string op(TrimSpace(operation_id));
  if (!validMarketingSessionKind(kind) || !validMarketingLaunchOperationID(op)) return Fail("经营会话启动请求无效");
  AuthSession& session = deps_.tabs.account().session;
  const MarketingStore store = VUSK_TRY(openMarketingStore(session));
  VUSK_TRY(recoverMarketingMutation(store, session.caseFolderGrantOpsMu(), ""));
  return launches_.launch(store, kind, reuse, op);
}

// Each call makes a new operation id, so calling twice is two launches. A caller that wants to
// repeat a launch safely must keep its own id and use the other method. No mutex is held here,
// since the call below takes both.
Result<json::Value> MarketingHub::launchSession(std::string_view kind, bool reuse) {
  const std::string op = VUSK_TRY(newMarketingLaunchOperationID());
  return launchSessionWithOperation(kind, reuse, op);
}

void RegisterMarketingMethods(BoundMethods& m, MarketingHub::Deps deps) {
  // Every handler holds a share of the one hub, which therefore lives as long as any of them stays
  // registered.
  auto hub = std::make_shared<MarketingHub>(deps);
  m.Register("MarketingOverview", [hub](const json::Value&) -> Result<json::Value> {
    return marketingOverviewJSON(VUSK_TRY(hub->overview()));
  });
  m.Register("MarketingTogglePlanItem", [hub](const json::Value& args) -> Result<json::Value> {
    const int64_t index = VUSK_TRY(IntAt(args, 0, "index"));
    const bool done = VUSK_TRY(FlagAt(args, 1, "done"));
    VUSK_TRY(hub->togglePlanItem(index, done));
    return Nothing();
  });
  m.Register("MarketingLogLead", [hub](const json::Value& args) -> Result<json::Value> {
    const std::string source = VUSK_TRY(StringAt(args, 0, "source"));
    const std::string matter = VUSK_TRY(StringAt(args, 1, "matter"));
    VUSK_TRY(hub->logLead(source, matter));
    return Nothing();
  });
  m.Register("MarketingAdvanceLead", [hub](const json::Value& args) -> Result<json::Value> {
    const int64_t row = VUSK_TRY(IntAt(args, 0, "row"));
    const std::string stage = VUSK_TRY(StringAt(args, 1, "stage"));
    VUSK_TRY(hub->advanceLead(row, stage));
    return Nothing();
  });
  m.Register("MarketingLaunchSession", [hub](const json::Value& args) -> Result<json::Value> {
    const std::string kind = VUSK_TRY(StringAt(args, 0, "kind"));
    const bool reuse = VUSK_TRY(FlagAt(args, 1, "reuse"));
    return hub->launchSession(kind, reuse);
  });
  m.Register("MarketingLaunchSessionWithOperation", [hub](const json::Value& args) -> Result<json::Value> {
    const std::string kind = VUSK_TRY(StringAt(args, 0, "kind"));
    const bool reuse = VUSK_TRY(FlagAt(args, 1, "reuse"));
    const std::string op = VUSK_TRY(StringAt(args, 2, "operation id"));
    return hub->launchSessionWithOperation(kind, reuse, op);
  });
}

}  // namespace vusk::desktop
