// Redaction detection over one parsed material of 20 MiB (the largest the preview reads): a
// Markdown pleading repeated to size, with a phone number, an id number and a party name every
// few kilobytes (about 2,000 findings, under the caps, so every detector runs over the whole
// text), and the same text without any finding (the patterns' scan alone). Reported as
// bytes per second and as time per MiB; the render of all findings is measured apart.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "desktop/materials/case_materials_redaction_detect.h"

namespace {

using namespace vusk::desktop;

constexpr size_t kTextBytes = 20u << 20;

// A paragraph of ordinary pleading text: headings, articles, amounts and dates, nothing to find.
constexpr std::string_view kPlain =
    "## 第三条 违约责任\n\n"
    "借款人未按照本合同约定的期限归还借款本金及利息的，出借人有权要求借款人按照逾期金额每日万分之五支付违约金，"
    "并承担出借人为实现债权而支出的诉讼费、保全费、律师费等合理费用。双方确认，本合同项下的全部款项均以人民币结算，"
    "借款用途仅限于经营周转，不得挪作他用。\n\n"
    "- 借款金额：人民币伍万元整（50,000 元）\n- 借款期限：自 2023 年 3 月 1 日起至 2024 年 2 月 29 日止\n\n"
    "根据《中华人民共和国民法典》第六百七十五条、第六百七十六条的规定，借款人应当按照约定的期限返还借款。\n\n";

std::string Material(bool with_findings) {
  std::string text;
  text.reserve(kTextBytes + 4096);
  text += "# 民事起诉状\n\n";
  for (unsigned i = 0; text.size() < kTextBytes; ++i) {
    text += kPlain;
    if (with_findings && i % 50 == 0) {
      text += "原告：张三，身份证号：11010119900307" + std::to_string(1000 + i % 9000) + "，联系电话：138" +
              std::to_string(10000000 + i % 90000000) + "。\n\n";
    }
  }
  text.resize(kTextBytes);
  // The cut may have split a character: back off to a whole one.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

void Report(benchmark::State& state, size_t bytes, size_t findings, bool truncated) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["truncated"] = truncated ? 1 : 0;
  // MiB per second, inverted: the time one MiB takes.
  state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(bytes) / (1u << 20),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_DetectTwentyMiB(benchmark::State& state) {
  const std::string text = Material(state.range(0) == 1);
  caseRedactionDetection d;
  for (auto _ : state) {
    d = detectCaseRedactionsWithStatus(text);
    benchmark::DoNotOptimize(d.findings.data());
  }
  Report(state, text.size(), d.findings.size(), d.truncated);
}
BENCHMARK(BM_DetectTwentyMiB)->Arg(1)->Arg(0)->ArgNames({"findings"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderTwentyMiB(benchmark::State& state) {
  const std::string text = Material(true);
  const caseRedactionDetection d = detectCaseRedactionsWithStatus(text);
  std::set<std::string> selected;
  for (const CaseRedactionFinding& f : d.findings) selected.insert(f.id);
  for (auto _ : state) {
    std::string copy = renderCaseRedaction(text, d.findings, selected);
    benchmark::DoNotOptimize(copy.data());
  }
  Report(state, text.size(), d.findings.size(), d.truncated);
}
BENCHMARK(BM_RenderTwentyMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
