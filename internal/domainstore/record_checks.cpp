#include "internal/domainstore/record_checks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace vusk::domainstore {
namespace {

// The decoding slot of the check running on this thread.
thread_local Decoding* tKept = nullptr;

// Below this many checks a second thread costs more than it saves.
constexpr size_t kSharedFrom = 512;
// Checks taken at a time by a thread.
constexpr size_t kBlock = 64;
constexpr unsigned kMaxThreads = 8;

Status RunOne(const RecordCheck& c) {
  Decoding* const outer = tKept;  // a check may read another domain
  tKept = c.kept;
  Status st = Ok();
  try {
    st = (*c.validator)(*c.key, *c.record);
  } catch (const std::exception& e) {
    st = Error::New(std::string("check failed: ") + e.what());
  }
  tKept = outer;
  if (st.ok()) return st;
  return Error::Wrap("invalid stored record " + *c.table + "/" + *c.key, std::move(st).error());
}

Status RunInOrder(const std::vector<RecordCheck>& checks) {
  for (const RecordCheck& c : checks) VUSK_TRY(RunOne(c));
  return Ok();
}

}  // namespace

void KeepDecoded(Decoding decoding) {
  if (tKept) *tKept = std::move(decoding);
}

Status runRecordChecks(const std::vector<RecordCheck>& checks, bool shared) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>({cores, kMaxThreads, checks.size() / (kSharedFrom / 2)});
  if (!shared || checks.size() < kSharedFrom || threads < 2) return RunInOrder(checks);

  std::atomic<size_t> next{0};
  // The earliest failing check seen so far; checks after it need not run.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_failed{kNone};
  std::mutex mu;  // guards failure
  Status failure = Ok();
  auto work = [&] {
    for (size_t start; (start = next.fetch_add(kBlock)) < checks.size();) {
      const size_t end = std::min(checks.size(), start + kBlock);
      for (size_t i = start; i < end && i < first_failed.load(); ++i) {
        Status st = RunOne(checks[i]);
        if (st.ok()) continue;
        std::lock_guard lock(mu);
        if (i < first_failed.load()) {
          first_failed.store(i);
          failure = std::move(st);
        }
        break;
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others do its share
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
  return failure;
}

}  // namespace vusk::domainstore
