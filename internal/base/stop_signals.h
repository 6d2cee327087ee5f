// The signals that ask a program to stop (SIGINT, SIGTERM, SIGHUP), taken by one watcher thread.
//
// Libraries start threads of their own (GLib's main and pool threads, gdbus, libsecret's): a
// signal may land on any thread that has it unblocked, and there its default action ends the
// process before anything is saved. `BlockStopSignals` is therefore the first statement of every
// program's main: it blocks both before any thread exists, so every later thread inherits the
// mask, and starts the one thread that takes them with sigwait. A stop handler installed with
// `StopSignalHandler` is run for the signals it names (the newest first); a signal nobody
// handles acts as it always did (its installed handler, else its default action).
//
//   int main() { vusk::BlockStopSignals(); … }
//   vusk::StopSignalHandler on_stop({SIGINT, SIGTERM}, [&](int) { cancel(); });
//
// Some shared libraries start threads from their initialisers, before main (JavaScriptCore
// does): a program that links such a library also names VUSK_BLOCK_STOP_SIGNALS_BEFORE_LIBRARIES
// once, in the file of its main, which blocks them before any library's initialiser runs.
//
// Children started through internal/proc begin with an empty mask; other spawners must reset it.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <vector>

namespace vusk {

// Blocks the stop signals in the calling thread and starts the watcher; later calls only block
// them in the calling thread.
void BlockStopSignals();
// The mask of the stop signals.
sigset_t StopSignalSet();
// Sends `sig` to the watcher, as a user's kill reaches it. raise() would not: it aims at the
// calling thread, which has the signal blocked.
void RaiseStopSignal(int sig);

// Blocks the stop signals in the program's first thread (for the early entry below).
void BlockStopSignalsEarly(int, char**, char**);

// An entry of the program's pre-initialisation array: the dynamic loader runs it before the
// initialisers of every shared library. Only in a program's own file, never in a library.
#define VUSK_BLOCK_STOP_SIGNALS_BEFORE_LIBRARIES()                                   \
  __attribute__((section(".preinit_array"), used)) static void (*const vusk_block_stop_signals_early)( \
      int, char**, char**) = &vusk::BlockStopSignalsEarly

class StopSignalHandler {
 public:
  // `handler` runs on the watcher thread: it must be quick, must not wait for its owner and must
  // not end a handler. The destructor waits for a run that already began.
  // Signals other than the stop signals are not taken. Blocks the stop signals in the calling
  // thread (BlockStopSignals).
  StopSignalHandler(std::initializer_list<int> signals, std::function<void(int signal)> handler);
  ~StopSignalHandler();
  StopSignalHandler(const StopSignalHandler&) = delete;
  StopSignalHandler& operator=(const StopSignalHandler&) = delete;

 private:
  uint64_t id_ = 0;
};

}  // namespace vusk
