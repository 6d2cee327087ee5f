// ExportLegalDocument on the largest document it accepts: 200,000 characters of Chinese Markdown
// holding 5,000 table cells, built as a DOCX (the font cut to the glyphs used) and as a PDF, the
// save dialog answered at once. Reported per build: time, the file's size, the process's peak
// resident memory during the build (peak_rss_mb) and how far it rose above the memory held before
// the build (rss_growth_mb). The peak is reset before each benchmark, so the two formats do not
// share one high-water mark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_document_export.h"
#include "desktop/delivery/legal_document_model.h"
#include "internal/base/format.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

constexpr size_t kTables = 50;
constexpr size_t kRowsPerTable = 20;  // the header row included
constexpr size_t kColumns = 5;
static_assert(kTables * kRowsPerTable * kColumns == desktop::kLegalMaxCells);

// The characters of a run of ordinary legal prose, one code point each, so the font subset holds
// the few hundred different glyphs a real pleading uses.
std::vector<std::string> ProseCodePoints() {
  const std::string prose =
      "原告与被告于二〇二四年三月签订借款合同，约定借款本金人民币伍拾万元整，年利率百分之六，借款期限十二个月。"
      "合同签订后原告依约通过银行转账方式向被告交付全部借款，被告出具收条予以确认。借款到期后，经原告多次催讨，"
      "被告仅归还部分利息，拒不偿还剩余本金。原告认为，双方之间的民间借贷关系合法有效，被告未按约履行还款义务，"
      "已构成违约，应当承担相应的民事责任。依照《中华人民共和国民法典》第六百七十五条、第六百七十六条之规定，"
      "以及《最高人民法院关于审理民间借贷案件适用法律若干问题的规定》的相关条款，请求贵院依法判决被告偿还借款本金、"
      "支付逾期利息并承担本案诉讼费用、保全费及律师代理费。证据包括借款合同、转账凭证、催款函、聊天记录与证人证言。";
  std::vector<std::string> points;
  for (size_t i = 0; i < prose.size();) {
    const size_t len = DecodeRune(prose, i).second;
    points.push_back(prose.substr(i, len));
    i += len;
  }
  return points;
}

std::string TableMarkdown(size_t table) {
  std::string md = "| 序号 | 证据名称 | 证明目的 | 来源 | 页码 |\n|---|---|---|---|---|\n";
  for (size_t row = 1; row < kRowsPerTable; ++row) {
    const std::string n = std::to_string(table * kRowsPerTable + row);
    md += "| " + n + " | 转账凭证第" + n + "号 | 证明借款已实际交付 | 原告提供 | 第" + n + "页 |\n";
  }
  return md + "\n";
}

std::string Heading(size_t table) { return "一、事实与理由（" + std::to_string(table + 1) + "）\n\n"; }

// Exactly the largest text the model accepts: title, then per table a heading, the table and a
// paragraph of prose, then the closing lines; the prose takes whatever the limit leaves.
std::string LargestDocument() {
  const std::vector<std::string> prose = ProseCodePoints();
  const std::string title = "民事起诉状\n\n";
  const std::string ending = "此致\n\n某某市某某区人民法院\n\n具状人：张三";
  size_t fixed = RuneCount(title) + RuneCount(ending);
  for (size_t t = 0; t < kTables; ++t) fixed += RuneCount(Heading(t) + TableMarkdown(t)) + 2;  // "\n\n" after the prose
  const size_t prose_total = desktop::kLegalMaxCodePoints - fixed;
  const size_t per_paragraph = prose_total / kTables;
  std::string md = title;
  size_t k = 0;
  for (size_t t = 0; t < kTables; ++t) {
    md += Heading(t) + TableMarkdown(t);
    const size_t count = t + 1 < kTables ? per_paragraph : prose_total - per_paragraph * (kTables - 1);
    for (size_t i = 0; i < count; ++i) md += prose[k++ % prose.size()];
    md += "\n\n";
  }
  return md + ending;
}

size_t Cells(const std::string& markdown) {
  auto doc = desktop::parseLegalDocument(markdown);
  size_t cells = 0;
  if (!doc.ok()) return 0;
  for (const auto& block : doc->blocks) {
    for (const auto& row : block.table) cells += row.size();
  }
  return cells;
}

double StatusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;  // kB
  }
  return 0;
}

// Lowers the high-water mark to the memory held now (Linux 4.0 and later).
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExportLargestDocument(benchmark::State& state, const char* format) {
  if (auto fonts = desktop::legalDeliveryFonts(); !fonts.ok()) {
    state.SkipWithError(fonts.error().Text().c_str());
    return;
  }
  const std::string markdown = LargestDocument();
  if (RuneCount(markdown) != desktop::kLegalMaxCodePoints || Cells(markdown) != desktop::kLegalMaxCells) {
    state.SkipWithError("the document is not at the character and cell limits");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("vusk-legal-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  desktop::ScriptedDialogs dialogs;
  std::mutex delivery_mu;
  const desktop::LegalDocumentExportDeps deps{.hasWindow = [] { return true; },
                                              .dialogs = [&dialogs] { return &dialogs; },
                                              .activeWorkspaceRoot = [&dir] { return dir.string(); },
                                              .deliveryMu = delivery_mu};
  const std::string path = (dir / (std::string("起诉状.") + format)).string();

  ResetPeakMemory();
  const double before = StatusMegabytes("VmRSS");
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dialogs.Answer(path);
    fs::remove(path);
    state.ResumeTiming();
    auto result = desktop::ExportLegalDocument(deps, markdown, format);
    if (!result.ok() || result->canceled) {
      state.SkipWithError(result.ok() ? "the export was cancelled" : result.error().Text().c_str());
      break;
    }
    bytes = result->bytes;
  }
  const double peak = StatusMegabytes("VmHWM");
  state.counters["file_mb"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["peak_rss_mb"] = peak;
  state.counters["rss_growth_mb"] = peak - before;
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_ExportLargestDocument, docx, "docx")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ExportLargestDocument, pdf, "pdf")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
