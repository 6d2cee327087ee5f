#pragma once
// The standard error of a tab's child: passed on to the program's own as it comes (its log), and
// its last line kept, so that a child that ends before it serves (a model without a key, a
// configuration it cannot read) can say why on the lawyer's screen instead of a bare failure.
//
//   ChildStderr errors(cmd.StderrFd());
//   ... the child exited before it listened ...
//   std::string why = errors.lastLine(std::chrono::seconds(2));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vusk::desktop {

class ChildStderr {
 public:
  // Reads `fd` (kept open by its Command) until its end or stop().
  explicit ChildStderr(int fd);
  ~ChildStderr();
  ChildStderr(const ChildStderr&) = delete;
  ChildStderr& operator=(const ChildStderr&) = delete;

  // The last line the child wrote, once every writer closed the pipe or `wait` passed; the
  // program's "错误：" or "error: " in front is left out.
  std::string lastLine(std::chrono::milliseconds wait);
  // Ends the reading (a tool process may hold the pipe after the child ended) and joins it.
  void stop();

 private:
  void run(int fd);

  std::mutex mu_;  // guards closed_, last_ and the wait on cv_
  std::condition_variable cv_;
  bool closed_ = false;
  std::string last_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vusk::desktop
