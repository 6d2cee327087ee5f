#include "internal/cli/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cli/entry.h"
#include "internal/cli/flags.h"
#include "internal/cli/signal_watch.h"
#include "internal/cli/terminal_io.h"
#include "internal/config/load.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/notify/notify.h"
#include "internal/permission/permission.h"
#include "internal/plugin/host.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::cli {
namespace {

// A task this long is material, not a request: it would not fit a model's context, nor the
// session's audit record of the turn.
constexpr size_t kMaxTaskBytes = 512 << 10;
// How long a run waits at exit for tool servers still starting in the background.
constexpr auto kServerListingGrace = std::chrono::seconds(2);

Error TaskTooLong() {
  return Error::New(i18n::Sprintf(i18n::M().TaskTooLongFmt, kMaxTaskBytes));
}

Result<std::string> TaskText(const std::vector<std::string>& words) {
  std::string task = std::string(TrimSpace(Join(words, " ")));
  if (task.empty()) {
    auto piped = readStdin(kMaxTaskBytes);
    if (!piped.ok()) return TaskTooLong();
    task = std::move(*piped);
  }
  if (task.size() > kMaxTaskBytes) return TaskTooLong();
  return task;
}

}  // namespace

int runAgent(const std::vector<std::string>& args) {
  FlagSet fs("run");
  std::string& model = fs.String("model", "", "provider name (default: config default_model)");
  int& max_steps = fs.Int("max-steps", 0, "max tool-call rounds (0 = use config/default)");
  std::string& dir = fs.String("dir", "", "change to this directory first (project root); config, sandbox and file tools resolve from here");
  std::string& resume = fs.String("resume", "", "resume a specific session file (non-interactive; takes precedence over --continue)");
  bool& cont = fs.Bool("continue", false, "resume the most recent saved session");
  bool& cont_short = fs.Bool("c", false, "shorthand for --continue");
  std::string& metrics = fs.String("metrics", "", "write a JSON token/cache/cost summary of the run to this path");
  bool& show_thinking = fs.Bool("show-thinking", false, "show thinking text instead of the collapsed thinking marker");
  bool& yolo = fs.Bool("yolo", false, "run tool calls without asking (ask and deny rules hold)");
  bool& skip = fs.Bool("dangerously-skip-permissions", false, "the same as --yolo");
  if (!fs.Parse(args).ok()) return 2;
  if (int rc = chdirTo(dir); rc != 0) return rc;
  // A reader that goes away (`vusk run … | head`) is a failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto loaded = loadStartConfigOnce();
  const config::Config* cfg = loaded.ok() ? &*loaded : nullptr;
  configureCLIThemeForTTYOutput(cfg);

  auto task_text = TaskText(fs.Args());
  if (!task_text.ok()) {
    printErrorLine(task_text.error().Text());
    return 2;
  }
  const std::string task = std::move(*task_text);
  if (task.empty()) {
    std::fprintf(stderr, "%s\n", i18n::M().UsageRunHint.c_str());
    return 2;
  }
  std::shared_ptr<sessionfile::Session> resumed;
  if (!resume.empty()) {
    auto s = loadResumableSession(resume);
    if (!s.ok()) {
      printErrorLine(s.error().Text());
      return 1;
    }
    resumed = *s;
  }
  const bool continuing = cont || cont_short;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalWatch watch(cancel, {SIGINT, SIGTERM, SIGHUP});

  // A terminal gets the answers as rendered Markdown; a pipe or file the model's own text.
  std::optional<chat::mdRenderer> renderer;
  int width = 80;
  if (isTTY(STDOUT_FILENO)) {
    width = termWidth(STDOUT_FILENO);
    renderer = chat::newMarkdownRenderer(width);
  }
  auto text = std::make_shared<TextSink>(stdout, show_thinking, renderer, width);
  text->OnWriteFailure(watch.Trigger());
  // Under the mode "deny" no flag lets a refused call run: no hint.
  const bool denying = cfg && permission::ParseDecision(cfg->Permissions.Mode) == permission::Decision::Deny;
  text->HintRunFlagsOnDenial(!yolo && !skip && !denying);
  std::shared_ptr<MetricsSink> counter;
  event::SinkPtr sink = text;
  if (!metrics.empty()) {
    counter = std::make_shared<MetricsSink>(text);
    sink = counter;
  }
  sink = notify::WithNotifications(sink, cfg, newNotificationSender);

  std::string chosen = model;
  if (!resume.empty()) {
    chosen = modelForResumePath(model, resume, cfg);
  } else if (continuing) {
    auto list = sessionfile::ListSessions(resolveCLISessionDir());
    if (list.ok() && !list->empty()) chosen = modelForResumePath(model, list->front().Path, cfg);
  }

  auto built = setup(ctx, chosen, max_steps, true, sink, "", yolo || skip ? "yolo" : "");
  if (!built.ok()) {
    printErrorLine(built.error().Text());
    return 1;
  }
  std::shared_ptr<control::Controller> c = *built;
  struct Closer {
    std::shared_ptr<control::Controller> c;
    ~Closer() {
      // A short run would otherwise cancel the tool servers' background starts before they list
      // their tools, and every next run would again offer only the connect placeholder.
      if (auto host = c->Host()) (void)host->WaitDeferredSpawns(kServerListingGrace);
      c->Close();
    }
  } closer{c};

  if (resumed) {
    if (Status rs = c->Resume(resumed, resume); !rs.ok()) {
      // The one line says it plainly; the detail waits for whoever turns the log up.
      log::Debug("run", "resume failed", {{"err", rs.error().Text()}});
      printErrorLine(control::ResumeFailureText(rs.error()));
      return 1;
    }
  } else if (continuing) {
    auto list = sessionfile::ListSessions(c->SessionDir());
    if (!list.ok() || list->empty()) {
      std::fprintf(stderr, "%s\n", i18n::M().NoSessionToResume.c_str());
      return 1;
    }
    auto s = sessionfile::LoadSession(list->front().Path);
    if (!s.ok()) {
      printErrorLine(s.error().Text());
      return 1;
    }
    if (Status rs = c->Resume(*s, list->front().Path); !rs.ok()) {
      // The one line says it plainly; the detail waits for whoever turns the log up.
      log::Debug("run", "resume failed", {{"err", rs.error().Text()}});
      printErrorLine(control::ResumeFailureText(rs.error()));
      return 1;
    }
  }
  if (c->SessionPath().empty() && !c->SessionDir().empty()) {
    c->SetSessionPath(sessionfile::NewSessionPath(c->SessionDir(), c->Label()));
  }

  Status st = c->Run(ctx, task);

  if (cfg) {
    event::Event done;
    done.Kind = event::Kind::TurnDone;
    if (!st.ok()) done.Err = st.error();
    notify::SenderPtr sender = newNotificationSender ? newNotificationSender()
                                                     : std::make_shared<notify::PlatformSender>();
    notify::SendEvent(sender.get(), cfg->Notifications, done);
  }
  if (counter) {
    if (Status ws = writeMetrics(metrics, counter->Totals()); !ws.ok()) {
      printErrorLine(ws.error().Text());
    }
  }
  if (text->WriteError()) {
    printErrorLine(*text->WriteError());
    return 1;
  }
  if (st.ok()) return 0;
  std::fprintf(stderr, "\n");
  printErrorLine(st.error().Text());
  return 1;
}

}  // namespace vusk::cli
