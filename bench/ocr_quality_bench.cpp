// Recognition quality and speed of the OCR route on a Chinese legal page: articles, a date in
// Chinese numerals, an amount written 伍万元整 and ¥50,000.00, rendered in Noto Serif CJK at
// 300 dpi by ImageMagick, once clean and once with Gaussian noise and a 2° skew. Each page is
// imported through the real pipeline (staging, the engine through descriptor 3, commit) into a
// case folder in a private home, with no OCR runtime installed (Debian's interpreter and
// tesseract), and set beside plain `tesseract <page> - -l chi_sim` on the same image in the same
// run, as a user would start it (its LSTM on up to four OpenMP threads, as the engine's reading
// has it) and with OMP_THREAD_LIMIT=1 (one thread); and once more with the two taken in turn.
//
// Counters: cer_pct, the character error rate against the page's text (white space dropped,
// full-width ASCII forms folded); the time is seconds per page. Goals: clean ≤ 2 %, noisy ≤ 5 %,
// time ≤ 1.2× plain tesseract's.
//
//   cmake -DVUSK_BENCH=ON … && ninja ocr_quality_bench && bench/ocr_quality_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "tests/support/character_error_rate.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

constexpr char kPage[] =
    "借款合同\n"
    "出借人：北京市朝阳区某某科技有限公司\n"
    "借款人：张三，身份证号码一一零一零五一九八零\n"
    "第一条 借款金额为人民币伍万元整（¥50,000.00），借款人应当按照约定的用途使用借款。\n"
    "第二条 借款期限自二〇二四年三月五日起至二〇二五年三月四日止，共计十二个月。\n"
    "第三条 借款年利率为百分之六，利息按月支付，借款人逾期还款的，应当承担违约责任。\n"
    "第四条 因本合同发生的争议，双方应当协商解决；协商不成的，向出借人住所地人民法院提起诉讼。\n"
    "第五条 本合同自双方签字或者盖章之日起生效，一式两份，双方各执一份，具有同等法律效力。\n"
    "签订日期：二〇二四年三月五日\n";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

using vusk::testing::CharacterErrorRate;

// The private home with the two pages, made once for the whole run.
struct Pages {
  fs::path dir, clean, noisy;
  std::string error;
  Pages() {
    dir = fs::temp_directory_path() / ("vusk-ocr-quality-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    clean = dir / "clean.png";
    noisy = dir / "noisy.png";
    std::ofstream(dir / "page.txt") << kPage;
    const std::string render = "convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC "
                               "-pointsize 12 -interline-spacing 20 -size 2080x caption:\"$(cat '" +
                               (dir / "page.txt").string() + "')\" -bordercolor white -border 200x300 "
                               "-type Grayscale '" + clean.string() + "'";
    const std::string degrade = "convert '" + clean.string() + "' -rotate 2 -background white -flatten "
                                "-attenuate 0.6 +noise Gaussian -type Grayscale '" + noisy.string() + "'";
    if (Run(render) != 0 || Run(degrade) != 0) error = "ImageMagick could not render the pages";
  }
  ~Pages() { fs::remove_all(dir); }
  const fs::path& page(int64_t which) const { return which == 0 ? clean : noisy; }
};

const Pages& pages() {
  static const Pages p;
  return p;
}

void BM_HalvaneOCRImport(benchmark::State& state) {
  const Pages& p = pages();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const fs::path case_dir = p.dir / ("case-" + std::to_string(state.range(0)));
  fs::create_directories(case_dir);
  double cer = 0;
  for (auto _ : state) {
    auto run = desktop::importCaseMaterialsWithProgressAndHooks(Context::Background(), case_dir.string(),
                                                                {p.page(state.range(0)).string()}, {}, {});
    if (run.results.size() != 1 || !run.results[0].completed()) {
      return state.SkipWithError(run.results.empty() ? "no result" : run.results[0].Error.c_str());
    }
    state.PauseTiming();
    const std::string md = Read(run.results[0].MarkdownPath);
    constexpr std::string_view kBody = "## 解析正文\n\n";
    const size_t body = md.find(kBody);
    cer = CharacterErrorRate(kPage, body == std::string::npos ? md : md.substr(body + kBody.size()));
    state.SetLabel(run.results[0].Engine);
    state.ResumeTiming();
  }
  state.counters["cer_pct"] = cer * 100;
}
BENCHMARK(BM_HalvaneOCRImport)->Arg(0)->Arg(1)->ArgName("noisy")->Unit(benchmark::kSecond)->Iterations(3);

void PlainTesseract(benchmark::State& state, const std::string& env) {
  const Pages& p = pages();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const fs::path out = p.dir / ("plain-" + std::to_string(state.range(0)));
  double cer = 0;
  for (auto _ : state) {
    if (Run(env + "tesseract '" + p.page(state.range(0)).string() + "' '" + out.string() + "' -l chi_sim 2>/dev/null") !=
        0) {
      return state.SkipWithError("tesseract failed");
    }
    state.PauseTiming();
    cer = CharacterErrorRate(kPage, Read(out.string() + ".txt"));
    state.ResumeTiming();
  }
  state.counters["cer_pct"] = cer * 100;
}
void BM_PlainTesseract(benchmark::State& state) { PlainTesseract(state, ""); }
void BM_PlainTesseractOneThread(benchmark::State& state) { PlainTesseract(state, "OMP_THREAD_LIMIT=1 "); }
BENCHMARK(BM_PlainTesseract)->Arg(0)->Arg(1)->ArgName("noisy")->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_PlainTesseractOneThread)->Arg(0)->Arg(1)->ArgName("noisy")->Unit(benchmark::kSecond)->Iterations(3);

// Our import and plain tesseract taken in turn on the same page (which goes first alternates),
// so that both meet the machine as it is at that moment: on a shared machine the rows above,
// taken seconds apart, can differ by a fifth with nothing changed. Counters: ours_s and plain_s,
// the mean seconds per page, and ratio, ours over plain.
void BM_ImportBesidePlainTesseract(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Pages& p = pages();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const fs::path case_dir = p.dir / ("case-beside-" + std::to_string(state.range(0)));
  const fs::path out = p.dir / ("beside-" + std::to_string(state.range(0)));
  fs::create_directories(case_dir);
  const std::string plain = "tesseract '" + p.page(state.range(0)).string() + "' '" + out.string() + "' -l chi_sim 2>/dev/null";
  Clock::duration ours_total{}, plain_total{};
  double cer = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    Clock::duration ours{}, theirs{};
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side + turn) % 2 == 0;
      const auto started = Clock::now();
      if (ours_now) {
        auto run = desktop::importCaseMaterialsWithProgressAndHooks(Context::Background(), case_dir.string(),
                                                                    {p.page(state.range(0)).string()}, {}, {});
        ours = Clock::now() - started;
        if (run.results.size() != 1 || !run.results[0].completed()) {
          return state.SkipWithError(run.results.empty() ? "no result" : run.results[0].Error.c_str());
        }
        const std::string md = Read(run.results[0].MarkdownPath);
        constexpr std::string_view kBody = "## 解析正文\n\n";
        const size_t body = md.find(kBody);
        cer = CharacterErrorRate(kPage, body == std::string::npos ? md : md.substr(body + kBody.size()));
      } else {
        if (Run(plain) != 0) return state.SkipWithError("tesseract failed");
        theirs = Clock::now() - started;
      }
    }
    ++turn;
    ours_total += ours;
    plain_total += theirs;
    state.SetIterationTime(std::chrono::duration<double>(ours + theirs).count());
  }
  const double n = static_cast<double>(std::max<int64_t>(1, turn));
  const double ours_s = std::chrono::duration<double>(ours_total).count() / n;
  const double plain_s = std::chrono::duration<double>(plain_total).count() / n;
  state.counters["ours_s"] = ours_s;
  state.counters["plain_s"] = plain_s;
  state.counters["ratio"] = plain_s > 0 ? ours_s / plain_s : 0;
  state.counters["cer_pct"] = cer * 100;
}
BENCHMARK(BM_ImportBesidePlainTesseract)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("noisy")
    ->Unit(benchmark::kSecond)
    ->Iterations(6)
    ->UseManualTime();

}  // namespace
