// Knowledge index speed: a sync of an unchanged 5,000-file folder (goal: under 0.5 s, no file
// content read), the chunker's throughput, and 80 MB of generated statute text: its first build
// and warm searches, each figure printed beside its goal (p50 under 30 ms for terms of three or
// more characters, under 50 ms for two such terms, under 100 ms for any term of one or two), and
// one query through the full-text index and the LIKE path (full text never the slower). Searches
// go through the folder's change feed first, as every real search does (the unchanged folder is
// not walked again), and one row sets them beside searches that walk the folder every time; each
// uses another result limit so that no answer comes from the cache.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/knowledgeindex/chunker.h"
#include "internal/knowledgeindex/index.h"
#include "internal/knowledgeindex/search.h"

namespace {

namespace fs = std::filesystem;
using namespace vusk;
using namespace vusk::knowledgeindex;

// A folder of statute-like documents and a private support directory, removed at exit.
struct Folder {
  fs::path base;
  IndexSettings settings;

  Folder(int documents, int articles_per_document) {
    char tmpl[] = "/tmp/vusk-knowledge-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    settings.SupportDir = (base / "support").string();
    for (int d = 0; d < documents; ++d) {
      const fs::path dir = base / "kb" / fmt::format("第{}编", d % 50);
      fs::create_directories(dir);
      std::ofstream out(dir / fmt::format("法规{}.md", d));
      out << fmt::format("第{}章 合同的履行\n", d % 30 + 1);
      for (int a = 1; a <= articles_per_document; ++a) {
        out << fmt::format("第{}条 当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施"
                           "或者赔偿损失等违约责任。约定违约金的，按照约定支付违约金并承担赔偿责任。编号{}-{}。\n",
                           a, d, a);
      }
    }
  }
  ~Folder() { fs::remove_all(base); }
  std::string root() const { return (base / "kb").string(); }
};

void BM_UnchangedSync(benchmark::State& state) {
  Folder folder(5000, 1);
  auto built = Rebuild(Context::Background(), folder.root(), folder.settings);
  if (!built.ok()) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  const std::string canonical = *CanonicalRoot(folder.root());
  int64_t changed = 0;
  for (auto _ : state) {
    auto index = OpenIndexAt(Context::Background(), folder.settings, canonical);
    if (!index.ok()) {
      state.SkipWithError(index.error().Text().c_str());
      return;
    }
    auto synced = SyncIndex(Context::Background(), index->db(), canonical, false);
    if (!synced.ok()) {
      state.SkipWithError(synced.error().Text().c_str());
      return;
    }
    changed += synced->Diagnostics.ChangedCount;
  }
  state.counters["documents"] = static_cast<double>(built->DocumentCount);
  state.counters["changed"] = static_cast<double>(changed);  // 0: nothing re-read
}
BENCHMARK(BM_UnchangedSync)->Unit(benchmark::kMillisecond)->Iterations(10);

// A two-character term planted in five chunks of the corpus.
constexpr const char* kRarePresent = "雪豹";

// 80 MB of statute-like text: 3,000 files of books, chapters and numbered articles, each article
// a few clauses drawn from a fixed list, so that terms are as unevenly common as in real law.
struct Statutes {
  fs::path base;
  IndexSettings settings;
  double build_seconds = 0;
  int64_t chunks = 0;
  bool keep = false;

  Statutes() {
    static constexpr const char* kClauses[] = {
        "当事人应当遵循诚信原则", "根据合同的性质、目的和交易习惯履行通知、协助、保密等义务",
        "当事人一方不履行合同义务或者履行合同义务不符合约定的", "应当承担继续履行、采取补救措施或者赔偿损失等违约责任",
        "约定的违约金低于造成的损失的", "人民法院或者仲裁机构可以根据当事人的请求予以增加",
        "债务人应当按照约定的期限履行债务", "债权人可以请求债务人承担违约责任",
        "用人单位应当依法建立和完善劳动规章制度", "劳动者享有平等就业和选择职业的权利",
        "国家保护公民的合法的收入、储蓄、房屋和其他合法财产的所有权", "行政机关应当依照法定权限和程序行使职权",
        "公司股东依法享有资产收益、参与重大决策和选择管理者等权利", "董事、监事、高级管理人员应当遵守法律、行政法规和公司章程",
        "出租人应当按照约定将租赁物交付承租人", "承租人应当按照约定的方法使用租赁物",
        "因不可抗力不能履行合同的", "根据不可抗力的影响，部分或者全部免除责任",
        "侵害他人造成人身损害的", "应当赔偿医疗费、护理费、交通费等为治疗和康复支出的合理费用",
        "知识产权是权利人依法就作品、发明、实用新型、外观设计享有的专有的权利", "诉讼时效期间自权利人知道或者应当知道权利受到损害以及义务人之日起计算",
        "法律另有规定的，依照其规定", "但是法律另有规定或者当事人另有约定的除外",
    };
    // 25 files in a smoke run (VUSK_BENCH_SMOKE set).
    const int kBooks = std::getenv("VUSK_BENCH_SMOKE") != nullptr ? 25 : 3000;
    // VUSK_BENCH_STATUTES names a folder kept between runs: built by the first, reused after.
    if (const char* kept = std::getenv("VUSK_BENCH_STATUTES"); kept != nullptr && *kept != '\0') {
      base = kept;
      keep = true;
      settings.SupportDir = (base / "support").string();
      if (fs::exists(base / "kb")) return;
    } else {
      char tmpl[] = "/tmp/vusk-knowledge-statutes-XXXXXX";
      base = ::mkdtemp(tmpl);
      settings.SupportDir = (base / "support").string();
    }
    uint64_t seed = 20261227;
    auto next = [&seed](uint64_t n) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (seed >> 33) % n;
    };
    size_t bytes = 0;
    for (int d = 0; d < kBooks; ++d) {
      const fs::path dir = base / "kb" / fmt::format("第{}类", d % 40);
      fs::create_directories(dir);
      std::string text = fmt::format("第一编 总则\n");
      for (int a = 1; text.size() < 27000; ++a) {
        if (a % 30 == 1) text += fmt::format("第{}章 第{}部分的规定\n", a / 30 + 1, a / 30 + 1);
        text += fmt::format("第{}条 ", a);
        // A term in five articles of the whole corpus: rare, but there to be found.
        if (a == 1 && d % (kBooks / 5) == 1) text += std::string(kRarePresent) + "栖息地应当受到保护，";
        // Articles of 5 to 12 clauses (about 150 characters) keep 80 MB under the chunk cap.
        for (uint64_t c = 0, n = 5 + next(8); c < n; ++c) text += std::string(kClauses[next(std::size(kClauses))]) + "，";
        text += fmt::format("本条编号{}-{}。\n", d, a);
      }
      bytes += text.size();
      std::ofstream(dir / fmt::format("法规{}.md", d)) << text;
    }
    const auto start = std::chrono::steady_clock::now();
    auto built = Rebuild(Context::Background(), root(), settings);
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built.ok()) std::fprintf(stderr, "rebuild: %s\n", built.error().Text().c_str());
    chunks = built.ok() ? built->ChunkCount : 0;
    std::fprintf(stderr, "statutes: %.1f MB, %lld chunks, first build %.1f s\n", static_cast<double>(bytes) / 1e6,
                 static_cast<long long>(chunks), build_seconds);
  }
  ~Statutes() {
    if (!keep) fs::remove_all(base);
  }
  std::string root() const { return (base / "kb").string(); }
  std::string canonical() const { return *CanonicalRoot(root()); }
};

Statutes& StatuteFolder() {
  // Built once, on first use, and removed at exit (about 1 GB of index).
  static Statutes folder;
  return folder;
}

void BM_StatutesFirstBuild(benchmark::State& state) {
  Statutes& s = StatuteFolder();
  if (s.chunks == 0) {
    state.SkipWithError("the kept folder was built by an earlier run");
    return;
  }
  for (auto _ : state) state.SetIterationTime(s.build_seconds);
  state.counters["chunks"] = static_cast<double>(s.chunks);
}
BENCHMARK(BM_StatutesFirstBuild)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// What every search pays before its query: the rescan of the unchanged folder.
void BM_StatutesUnchangedSync(benchmark::State& state) {
  Statutes& s = StatuteFolder();
  const std::string canonical = s.canonical();
  for (auto _ : state) {
    auto index = OpenIndexAt(Context::Background(), s.settings, canonical);
    if (!index.ok()) {
      state.SkipWithError(index.error().Text().c_str());
      return;
    }
    auto synced = SyncIndex(Context::Background(), index->db(), canonical, false);
    if (!synced.ok() || synced->Diagnostics.ChangedCount != 0) {
      state.SkipWithError(synced.ok() ? "changed" : synced.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_StatutesUnchangedSync)->Unit(benchmark::kMillisecond)->Iterations(21);

constexpr int kRuns = 21;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every search of a run asks for another result limit, so that no answer comes from the cache.
int64_t NextLimit() {
  static int64_t limit = 0;
  return ++limit % 50 + 1;
}

// Prints a figure beside its goal and keeps both as counters.
void Report(benchmark::State& state, const std::string& what, double figure, const char* unit, double goal) {
  state.counters["figure"] = figure;
  state.counters["goal"] = goal;
  std::fprintf(stderr, "%-64s %8.2f %-2s goal < %g %s: %s\n", what.c_str(), figure, unit, goal, unit,
               figure < goal ? "met" : "MISSED");
}

// Warm searches as users run them (the change feed asked first), p50 of 21 runs beside the goal.
void StatuteSearch(benchmark::State& state, const std::string& query, double goal_ms) {
  Statutes& s = StatuteFolder();
  std::vector<double> runs;
  std::string backend;
  size_t results = 0;
  for (auto _ : state) {
    runs.clear();
    for (int i = 0; i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto got = Search(Context::Background(), s.root(), query, {.Limit = NextLimit()}, s.settings);
      runs.push_back(Millis(std::chrono::steady_clock::now() - start));
      if (!got.ok() || got->CacheHit) {
        state.SkipWithError(got.ok() ? "cache hit" : got.error().Text().c_str());
        return;
      }
      backend = got->Backend;
      results = got->Results.size();
    }
    state.SetIterationTime(Median(runs) / 1000);
  }
  // For the reader: how much of it is the query itself, on the open index without the rescan.
  std::vector<double> alone;
  {
    auto index = OpenIndexAt(Context::Background(), s.settings, s.canonical());
    for (int i = 0; index.ok() && i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      (void)SearchChunks(index->db(), query, NextLimit(), SearchPath::Best);
      alone.push_back(Millis(std::chrono::steady_clock::now() - start));
    }
  }
  state.counters["query_alone"] = Median(alone);
  Report(state,
         fmt::format("「{}」 p50 ({}, {} results; query alone {:.1f} ms)", query,
                     backend == kBackendFTS ? "full text" : "LIKE", results, Median(alone)),
         Median(runs), "ms", goal_ms);
}

const bool kStatuteSearches = [] {
  struct Row {
    const char* name;
    const char* query;
    double goal_ms;
  };
  const Row rows[] = {
      {"BM_StatutesSearchThreeCharacters", "违约金", 30},
      {"BM_StatutesSearchFourCharacters", "不可抗力", 30},
      {"BM_StatutesSearchTwoTerms", "不可抗力 赔偿损失", 50},
      {"BM_StatutesSearchTwoCharacters", "合同", 100},
      {"BM_StatutesSearchOneCharacter", "法", 100},
      {"BM_StatutesSearchTwoShortTerms", "合同 股东", 100},
      {"BM_StatutesSearchUncommonTwoCharacters", "仲裁", 100},
      // In five chunks: found through the short-term index, never by a scan.
      {"BM_StatutesSearchRarePresentTwoCharacters", kRarePresent, 100},
      // Found nowhere: without an index the LIKE scan reads every chunk, its worst case.
      {"BM_StatutesSearchRareTwoCharacters", "鲸鱼", 100},
      {"BM_StatutesSearchRareOneCharacter", "鲸", 100},
      {"BM_StatutesSearchRareLatin", "qz", 100},
  };
  for (const Row& row : rows) {
    benchmark::RegisterBenchmark(row.name, [row](benchmark::State& state) { StatuteSearch(state, row.query, row.goal_ms); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return true;
}();

// One query searched alternately with the change feed and with the folder walked every time (no
// directory may be watched), side by side in one run: what the feed saves of every search.
void BM_StatutesSearchWatchedVersusWalked(benchmark::State& state) {
  Statutes& s = StatuteFolder();
  IndexSettings walked = s.settings;
  walked.MaxWatchedDirectories = 0;
  // A query no other row asks, each timed search with a limit of its own: none is a cache hit.
  const std::string query = "违约责任";
  std::vector<double> watched_runs, walked_runs;
  auto search = [&](const IndexSettings& settings, int64_t limit, std::vector<double>* runs) {
    const auto start = std::chrono::steady_clock::now();
    auto got = Search(Context::Background(), s.root(), query, {.Limit = limit}, settings);
    if (!got.ok()) return got.error().Text();
    if (runs == nullptr) return std::string();
    runs->push_back(Millis(std::chrono::steady_clock::now() - start));
    return std::string(got->CacheHit ? "cache hit" : "");
  };
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      // Both share one index, so a walked search leaves no feed: an untimed search sets it again.
      for (const std::string& err : {search(walked, 2 * i + 1, &walked_runs), search(s.settings, kMaxResultLimit, nullptr),
                                     search(s.settings, 2 * i + 2, &watched_runs)}) {
        if (!err.empty()) {
          state.SkipWithError(err.c_str());
          return;
        }
      }
    }
    state.SetIterationTime(Median(watched_runs) / 1000);
  }
  std::fprintf(stderr, "「%s」 p50: change feed %.2f ms, folder walked every search %.2f ms, ratio %.2f\n",
               query.c_str(), Median(watched_runs), Median(walked_runs), Median(watched_runs) / Median(walked_runs));
}
BENCHMARK(BM_StatutesSearchWatchedVersusWalked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// One query of long terms through the full-text index and through the LIKE path, alternately on
// one open index (no rescan): the full-text answer must never be the slower one.
void BM_StatutesFullTextVersusLike(benchmark::State& state) {
  Statutes& s = StatuteFolder();
  const std::string query = "违约金 赔偿损失";
  std::vector<double> full_text, like, scan;
  for (auto _ : state) {
    auto index = OpenIndexAt(Context::Background(), s.settings, s.canonical());
    if (!index.ok()) {
      state.SkipWithError(index.error().Text().c_str());
      return;
    }
    for (int i = 0; i < kRuns; ++i) {
      for (auto [path, runs] : {std::pair{SearchPath::FullText, &full_text}, std::pair{SearchPath::Like, &like},
                                std::pair{SearchPath::LikeScan, &scan}}) {
        const auto start = std::chrono::steady_clock::now();
        auto got = SearchChunks(index->db(), query, NextLimit(), path);
        runs->push_back(Millis(std::chrono::steady_clock::now() - start));
        if (!got.ok() || got->Results.empty()) {
          state.SkipWithError(got.ok() ? "nothing found" : got.error().Text().c_str());
          return;
        }
      }
    }
    state.SetIterationTime(Median(full_text) / 1000);
  }
  std::fprintf(stderr, "「%s」 p50: full text %.2f ms, LIKE %.2f ms, LIKE by a scan of every chunk %.2f ms\n",
               query.c_str(), Median(full_text), Median(like), Median(scan));
  Report(state, "full text / LIKE, same query", Median(full_text) / Median(like), "x", 1.0 + 1e-9);
}
BENCHMARK(BM_StatutesFullTextVersusLike)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The full-text rows' answers against the database's own ranking (bm25() counting every row of
// each phrase) on the same index: the bounded count of common phrases must not change them.
void BM_StatutesRankedAsTheDatabaseRanks(benchmark::State& state) {
  Statutes& s = StatuteFolder();
  int differing = 0;
  for (auto _ : state) {
    auto index = OpenIndexAt(Context::Background(), s.settings, s.canonical());
    if (!index.ok()) {
      state.SkipWithError(index.error().Text().c_str());
      return;
    }
    for (const char* query : {"违约金", "不可抗力", "不可抗力 赔偿损失", "违约金 赔偿损失", "违约责任"}) {
      for (int64_t limit : {int64_t{1}, kDefaultResultLimit, kMaxResultLimit}) {
        auto answer = [&](SearchPath path) -> std::string {
          auto got = SearchChunks(index->db(), query, limit, path);
          if (!got.ok()) return "error: " + got.error().Text();
          SearchResponse response{query, got->Results, "", got->Backend, false, "", {}};
          response.Diagnostics.Warnings = got->Notes;
          return json::Write(ResponseJSON(response)).value_or("");
        };
        const bool same = answer(SearchPath::Best) == answer(SearchPath::FullTextInDatabase);
        differing += same ? 0 : 1;
        std::fprintf(stderr, "「%s」 limit %lld: %s the database's ranking\n", query, static_cast<long long>(limit),
                     same ? "the same answer as" : "ANOTHER ANSWER THAN");
      }
    }
  }
  state.counters["differing"] = differing;
}
BENCHMARK(BM_StatutesRankedAsTheDatabaseRanks)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Chunker(benchmark::State& state) {
  std::string text = "第一编 总则\n第一章 基本规定\n";
  for (int a = 1; text.size() < (size_t{2} << 20); ++a) {
    text += fmt::format("第{}条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金，也可以约定因违约"
                        "产生的损失赔偿额的计算方法。约定的违约金低于造成的损失的，人民法院或者仲裁机构可以根据当事人"
                        "的请求予以增加。\n",
                        a);
    if (a % 40 == 0) text += fmt::format("第{}章 合同的履行\n", a / 40 + 1);
  }
  for (auto _ : state) {
    auto chunks = ChunkDocument(Context::Background(), "民法典.md", "民法典", text, "hash");
    if (!chunks.ok()) {
      state.SkipWithError(chunks.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(chunks->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

}  // namespace
