// The legal schedule at scale: 100 owned cases, each with a schedule of 100 deadlines and 500
// events (created, then edited in turn), all reminders fired. One reminder scan opens every case,
// replays every chain and announces one reminder per deadline; one global calendar lists every
// deadline of every case. The scan runs once a minute, so it must end far inside 60 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_root.h"
#include "desktop/schedule/global_calendar.h"
#include "desktop/schedule/legal_schedule_engine.h"
#include "internal/base/format.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A tenth of that in a smoke run (VUSK_BENCH_SMOKE set).
const bool kSmoke = std::getenv("VUSK_BENCH_SMOKE") != nullptr;
// kEvents must not be below kDeadlines: the first kDeadlines events create the deadlines, and the
// rest edit them. A full run expects 100 × 100 = 10,000 results, a smoke run 10 × 10 = 100.
const int kCases = kSmoke ? 10 : 100, kDeadlines = kSmoke ? 10 : 100, kEvents = kSmoke ? 50 : 500;

// Zero-padded to 32 hex digits, so 10 becomes 31 zeros and an "a"; the 33rd byte of the buffer
// holds the terminator.
std::string Hex32(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// The store document of one case, its chain made by the writer's own event builder.
std::string CaseStore() {
  // Grows by one record per turn and is handed to the event builder each time, so every event is
  // built on top of the ones before it.
  domainstore::StoreSnapshot snap;
  std::vector<desktop::LegalDeadline> deadlines;
  const Clock::time_point t0 = *ParseRFC3339("2026-06-01T00:00:00Z");
  for (int seq = 0; seq < kEvents; ++seq) {
    const Clock::time_point at = t0 + std::chrono::minutes(seq);
    // Creates run through the deadlines once, then edits go round them in the same order. In a
    // full run seq 37 creates deadline 37, and seq 137, 237, 337 and 437 edit it.
    const int n = seq % kDeadlines;
    const std::string stamp = desktop::legalScheduleTime(at);
    desktop::LegalDeadline next;
    // Stays null for a create. For an edit it points into `deadlines`, which is safe to hold
    // because that branch adds no element to the vector.
    const desktop::LegalDeadline* before = nullptr;
    if (seq < kDeadlines) {
      next = {.id = "deadline-" + Hex32(n), .title = "第 " + std::to_string(n) + " 项期限", .kind = "filing",
              .dueAt = "2027-01-01T00:00:00Z", .timeZone = "Asia/Shanghai", .status = "pending",
              .verificationStatus = "unverified", .reminderMinutes = std::vector<int64_t>{0, 60, 1440},
              .acknowledgedReminderMinutes = std::vector<int64_t>{}, .createdAt = stamp, .updatedAt = stamp};
      deadlines.push_back(next);
    } else {
      before = &deadlines[n];
      next = deadlines[n];
      next.notes = "第 " + std::to_string(seq) + " 次修改：核对送达日期与起算点";
      next.updatedAt = stamp;
    }
    auto e = desktop::newLegalScheduleEvent(snap, seq < kDeadlines ? "create" : "update", next.id, before, &next, at);
    if (!e.ok()) std::abort();
    snap.Tables["schedule_events"].push_back({e->id, *json::Write(desktop::legalScheduleEventJSON(*e))});
    // Must come after the event is built: `before` points at this element, and an earlier
    // assignment would make the old and new states equal.
    deadlines[n] = next;
  }
  json::Value events = json::Value::object(), table = json::Value::object();
  // The snapshot keeps each event as JSON text; it is parsed back so that the document nests
  // objects, not strings. The deadlines table below holds the final states that the events lead
  // to.
  for (const domainstore::Record& r : snap.Tables["schedule_events"]) events[r.Key] = *json::Parse(r.Value);
  for (const desktop::LegalDeadline& d : deadlines) table[d.id] = desktop::legalDeadlineJSON(d);
  json::Value doc = {{"format", "halvane-domain-json-v1"}, {"domain", "legal_workflow"}, {"version", 1},
                     {"revision", kEvents},
                     {"tables", {{"deadlines", std::move(table)}, {"schedule_events", std::move(events)},
                                 {"workflow_runs", json::Value::object()}}}};
  return *json::Write(doc, {.indent = "  ", .trailing_newline = true});
}

// Owns the temporary folder, the environment and the signed-in account for both benchmarks.
// `window` is declared before `account`, which is built on it, so the account is destroyed first.
struct ScheduleFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-schedule-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;

  ScheduleFixture() {
    // The folder and the environment are set up before the account is constructed, and the client
    // factory hands it the bench identity in place of a network client.
    fs::create_directories(dir / "desktop");
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    // Built once and written to every case, so the cases hold the same deadline ids and differ
    // only in their roots.
    const std::string store = CaseStore();
    for (int c = 0; c < kCases; ++c) {
      const fs::path root = dir / "cases" / ("案件-" + std::to_string(c));
      const fs::path data = root / "案件材料" / "领域数据";
      fs::create_directories(data);
      // The modes are set explicitly because the umask decides what create_directories and
      // ofstream leave: owner-only for both folders, and owner read and write for the file.
      fs::permissions(data, fs::perms::owner_all);
      fs::permissions(data.parent_path(), fs::perms::owner_all);
      std::ofstream(data / "legal-workflow.json") << store;
      fs::permissions(data / "legal-workflow.json", fs::perms::owner_read | fs::perms::owner_write);
      // The `||` fixes the order: ownership is claimed only after the root has been added to the
      // projects file. Either failure aborts, since a case left out would make the counts wrong.
      if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
            f.projects.push_back({.root = root.string()});
            return Ok();
          }).ok() ||
          !desktop::claimFreshProjectOwnership(account->session, root.string(), "", "", snapshot.key,
                                               snapshot.generation).ok()) {
        std::abort();
      }
    }
  }
  ~ScheduleFixture() { fs::remove_all(dir); }
};

// Built on the first call and shared by both benchmarks. Each calls it before its timing loop, so
// the setup is not measured.
ScheduleFixture& Fixture() {
  static ScheduleFixture fixture;
  return fixture;
}

void BM_ReminderScanOverAllCases(benchmark::State& state) {
  ScheduleFixture& f = Fixture();
  size_t announced = 0;
  // The clock is fixed one day after the common due time, so the reminders at 0, 60 and 1440
  // minutes before it have all come due.
  desktop::legalScheduleEngine engine({.session = &f.account->session,
                                       .now = [] { return *ParseRFC3339("2027-01-02T00:00:00Z"); },
                                       .notify = [&](const auto&, const auto&) { ++announced; }});
  for (auto _ : state) {
    engine.clearSeen();  // every scan announces everything, as the first one after start
    announced = 0;
    engine.scan();
  }
  // The counter is reset for each scan, so this checks the last one: 10,000 announcements in a
  // full run.
  if (announced != static_cast<size_t>(kCases * kDeadlines)) state.SkipWithError("not every deadline was announced");
}
BENCHMARK(BM_ReminderScanOverAllCases)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GlobalCalendarOverAllCases(benchmark::State& state) {
  ScheduleFixture& f = Fixture();
  for (auto _ : state) {
    auto cal = desktop::GetGlobalCalendar(f.account->session, *ParseRFC3339("2027-01-02T00:00:00Z"));
    if (!cal.ok()) {
      state.SkipWithError(cal.error().Text().c_str());
    } else if ((*cal)["items"].size() != static_cast<size_t>(kCases * kDeadlines)) {
      // Static, so the text outlives this block after its pointer is passed on. The first case's
      // root is validated again to show whether the folder itself was refused.
      static std::string why;
      auto probe = desktop::validateCaseMaterialRoot((f.dir / "cases" / "案件-0").string());
      why = "items are missing: " + (*cal)["unavailableReasons"].dump() + (probe.ok() ? "" : " " + probe.error().Text());
      state.SkipWithError(why.c_str());
    }
    benchmark::DoNotOptimize(cal);
  }
}
BENCHMARK(BM_GlobalCalendarOverAllCases)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
