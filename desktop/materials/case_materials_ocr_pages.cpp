// The time an OCR engine run may take: a base for starting up plus a share for every page the
// engine says the file has, followed while the engine reads from the report it keeps in its
// folder. A scanned case file of hundreds of pages gets the time its pages need; a run that
// passes its allowance is ended and named a time-out, never a cancellation.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "desktop/materials/case_materials.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

constexpr std::chrono::milliseconds kReportPoll{250};
constexpr uint64_t kMaxReportBytes = 4096;
constexpr int64_t kMaxReportedPages = 1000000;

std::mutex allowanceMu;
materialOCRAllowance allowance{std::chrono::seconds(180), std::chrono::seconds(15)};  // guarded by allowanceMu

// "3 分钟" from 120 s on, seconds below.
std::string Duration(std::chrono::milliseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 120) return std::to_string(std::max<int64_t>(seconds, 1)) + " 秒";
  return std::to_string((seconds + 59) / 60) + " 分钟";
}

}  // namespace

materialOCRAllowance materialOCRTimeAllowance() {
  std::lock_guard lock(allowanceMu);
  return allowance;
}

void setMaterialOCRTimeAllowance(materialOCRAllowance a) {
  std::lock_guard lock(allowanceMu);
  allowance = a;
}

Result<materialOCRPages> readMaterialOCRProgress(int folder) {
  const std::string text = VUSK_TRY(readCaseMaterialRootFile(folder, kMaterialOCRProgressFile, kMaxReportBytes));
  const json::Value v = VUSK_TRY(decodeCaseMaterialJSON(text, "页数报告包含尾随数据"));
  if (!v.is_object()) return Error::New("页数报告不是对象");
  VUSK_TRY(json::CheckKnownKeys(v, {"pages", "done"}, "page report"));
  materialOCRPages p;
  p.pages = p.done = -1;
  VUSK_TRY(caseMaterialTakeInt(v, "pages", p.pages));
  VUSK_TRY(caseMaterialTakeInt(v, "done", p.done));
  if (p.pages < 0 || p.pages > kMaxReportedPages || p.done < 0 || p.done > p.pages) return Error::New("页数报告无效");
  return p;
}

materialOCRPageWatch::materialOCRPageWatch(int folder, std::function<void()> end_run, caseMaterialPageProgress progress)
    : folder_(folder),
      end_run_(std::move(end_run)),
      progress_(std::move(progress)),
      allowance_(materialOCRTimeAllowance()),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

materialOCRPageWatch::~materialOCRPageWatch() { Stop(); }

void materialOCRPageWatch::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
}

std::optional<Error> materialOCRPageWatch::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void materialOCRPageWatch::Run(std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  materialOCRPages seen;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, stop, kReportPoll, [] { return false; }) || stop.stop_requested()) return;
    }
    if (folder_ >= 0) {
      // A report that is missing, half there or unreadable leaves the last one standing.
      auto report = readMaterialOCRProgress(folder_);
      if (report.ok() && (report->pages != seen.pages || report->done != seen.done)) {
        seen = *report;
        if (progress_) progress_(seen.done, seen.pages);
      }
    }
    const auto allowed = allowance_.base + allowance_.perPage * seen.pages;
    if (std::chrono::steady_clock::now() - started <= allowed) continue;
    std::string why = seen.pages > 0 ? "OCR 处理超时：共 " + std::to_string(seen.pages) + " 页，已识别 " +
                                           std::to_string(seen.done) + " 页，超过本文件 " + Duration(allowed) +
                                           "的识别时限"
                                     : "OCR 处理超时：" + Duration(allowed) + "内未能开始识别页面";
    {
      std::lock_guard lock(mu_);
      expired_ = Error::New(std::move(why), std::string(kMaterialOCRTimedOutCode));
    }
    end_run_();
    return;
  }
}

// Writing a read file's results (its Markdown, records and copies) after its last page.
constexpr std::chrono::minutes kAfterReadMargin{5};

caseMaterialJobClock::caseMaterialJobClock(std::chrono::milliseconds base, std::function<void()> end_job)
    : end_job_(std::move(end_job)),
      until_(std::chrono::steady_clock::now() + base),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

caseMaterialJobClock::~caseMaterialJobClock() {
  thread_.request_stop();
  wake_.notify_all();
}

void caseMaterialJobClock::AllowPages(std::chrono::steady_clock::time_point file_start, int64_t pages) {
  const materialOCRAllowance a = materialOCRTimeAllowance();
  const auto until = file_start + a.base + a.perPage * std::clamp<int64_t>(pages, 0, kMaxReportedPages) + kAfterReadMargin;
  std::lock_guard lock(mu_);
  if (until > until_) until_ = until;
  wake_.notify_all();
}

bool caseMaterialJobClock::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void caseMaterialJobClock::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto until = until_;
    // Woken by a stop, by an extension (the deadline read again) or at the deadline.
    wake_.wait_until(lock, stop, until, [&] { return until_ != until; });
    if (stop.stop_requested()) return;
    if (until_ == until && std::chrono::steady_clock::now() >= until_) break;
  }
  expired_ = true;
  lock.unlock();
  end_job_();
}

}  // namespace vusk::desktop
