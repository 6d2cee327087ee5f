/*
 * Routes each navigation query to the language server for the file's extension and turns the reply
 * into text. A query makes the path absolute, gets a running client from resolve (which starts one
 * if needed), syncs the document, asks the server and formats the answer. The clients and the
 * starts in progress sit in two maps under one lock, which is released before a server is started,
 * awaited or shut down. All servers run under the manager's own context, which Close cancels.
 */
#include <utility>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/config/child_env.h"
#include "internal/loginpath/loginpath.h"
#include "internal/lsp/lsp.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::lsp {
namespace {

// The text tells the reader how to install the server; the detail lets code recognise this case by
// type and read the command.
Error NotInstalled(const ServerSpec& spec) {
  auto detail = std::make_shared<notInstalledError>();
  detail->command = spec.Command;
  detail->hint = spec.InstallHint;
  return Error::New(fmt::format("language server {} not found on PATH. Install it: {}",
                                Quote(spec.Command), spec.InstallHint))
      .WithDetail(detail);
}

// The part of the file name from its last dot; empty without one.
std::string Extension(const std::string& path) {
  // The folder part is dropped first, so "dir.d/Makefile" has no extension.
  std::string base = fileutil::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

}  // namespace

Manager::Manager(std::string wsRoot, std::map<std::string, ServerSpec> specs,
                 ClientTimings timings)
    : ws_root_(fileutil::CleanPath(wsRoot)), specs_(std::move(specs)), timings_(timings) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  root_ = ctx;
  cancel_ = cancel;
  for (const auto& [key, spec] : specs_) {
    // emplace keeps the first entry, and the table is walked in key order. If two servers claim an
    // extension, the one whose key sorts first gets it.
    for (const std::string& ext : spec.Extensions) ext_index_.emplace(ToLower(ext), key);
  }
}

// After an explicit Close this runs it again, and that second pass finds no clients left.
Manager::~Manager() { Close(); }

std::shared_ptr<Manager> NewManager(std::string wsRoot, std::map<std::string, ServerSpec> specs) {
  return std::make_shared<Manager>(std::move(wsRoot), std::move(specs));
}

std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> m) {
  return builtin::LspTools(std::move(m));
}

std::string Manager::absPath(std::string_view file) const {
  if (!file.empty() && file.front() == '/') return fileutil::CleanPath(file);
  return fileutil::CleanPath(ws_root_ + "/" + std::string(file));
}

// Returns the running client for the file's language or starts one. Of several callers that arrive
// together, one registers a channel in starting_ and does the start; the others wait on that
// channel and look again. If the start failed they find neither entry, and one of them tries anew.
Result<std::shared_ptr<client>> Manager::resolve(const std::string& path) {
  for (;;) {
    const std::string ext = Extension(path);
    auto key_it = ext_index_.find(ToLower(ext));
    if (key_it == ext_index_.end()) {
      return Error::New("no language server configured for " + ext);
    }
    const std::string& key = key_it->second;
    auto spec_it = specs_.find(key);
    // An entry with an empty command counts as not configured, though its extensions are known.
    if (spec_it == specs_.end() || spec_it->second.Command.empty()) {
      return Error::New("no language server configured for " + key + " files");
    }

    std::shared_ptr<Channel<bool>> done;
    std::shared_ptr<Channel<bool>> other_start;
    {
      std::lock_guard lock(mu_);
      // A client stays here until Close, even when its server has died, so later queries meet the
      // same client instead of a restart.
      if (auto it = clients_.find(key); it != clients_.end()) return it->second;
      if (auto it = starting_.find(key); it != starting_.end()) {
        other_start = it->second;
      } else {
        done = std::make_shared<Channel<bool>>(1);
        starting_.emplace(key, done);
      }
    }
    if (other_start) {
      // Its handshake is time-limited, so this wait ends; then look again.
      (void)other_start->Recv();
      continue;
    }

    auto started = spawn(spec_it->second);
    {
      std::lock_guard lock(mu_);
      // Both changes happen under one lock. If the start were erased before the client was stored,
      // a caller in between would see neither and start a second server.
      starting_.erase(key);
      if (started.ok()) clients_[key] = *started;
    }
    // Comes after the maps are updated, so a woken waiter finds the outcome and not the old
    // starting_ entry.
    done->Close();
    return started;
  }
}

Result<std::shared_ptr<client>> Manager::spawn(const ServerSpec& spec) {
  // Empty entries of $PATH are skipped: a server is never run from whatever folder we are in. A
  // bare name is also looked for on the login shell's PATH (desktop launches lack it).
  std::string exe = sandbox::LookPath(spec.Command);
  // A command with a slash names a path, so it gets no second search.
  if (exe.empty() && spec.Command.find('/') == std::string::npos) {
    exe = loginpath::LookPathInEnv(
        spec.Command, loginpath::Enrich(root_, config::ChildEnvironment(config::StringMap(
                                                   spec.Env.begin(), spec.Env.end()))));
  }
  if (exe.empty()) return NotInstalled(spec);
  // Uses root_ rather than a query's context, because the server outlives the query that started
  // it.
  return client::startClient(root_, exe, spec.Args, spec.Env, spec.LanguageID, ws_root_,
                             timings_);
}

Result<Manager::Prepared> Manager::prepare(std::string_view file, int64_t line,
                                           std::string_view symbol) {
  Prepared p;
  p.path = absPath(file);
  p.c = VUSK_TRY(resolve(p.path));
  p.uri = pathToURI(p.path);
  VUSK_TRY(p.c->ensureSynced(p.uri, p.path));
  std::string content = VUSK_TRY(readWholeFile(p.path));
  // Columns depend on the encoding the server uses: in "abcdä sym" the symbol is at 6 in UTF-16
  // units and at 7 in UTF-8 bytes.
  p.pos = VUSK_TRY(locate(content, line, symbol, p.c->posEnc()));
  return p;
}

// Shared path of the three symbol queries. An empty `kind` marks hover, whose reply is text;
// otherwise the reply is a list of locations and `kind` is the word used to count them.
Result<std::string> Manager::positionQuery(const Context& ctx, std::string_view file,
                                           int64_t line, std::string_view symbol,
                                           std::string_view method, std::string_view kind) {
  Prepared p = VUSK_TRY(prepare(file, line, symbol));
  auto result = method == "textDocument/references" ? p.c->references(ctx, p.uri, p.pos)
                                                    : p.c->query(ctx, method, p.uri, p.pos);
  if (!result.ok()) {
    // Returned as a normal answer, not an error, so the caller is told to ask again.
    if (HasRPCCode(result.error(), kContentModified)) return std::string(kStillIndexing);
    return std::move(result).error();
  }
  if (kind.empty()) {
    std::string text = parseHover(*result);
    return text.empty() ? std::string("no hover information") : text;
  }
  return formatLocations(parseLocations(*result), kind, ws_root_, p.path);
}

Result<std::string> Manager::Definition(const Context& ctx, std::string_view file, int64_t line,
                                        std::string_view symbol) {
  return positionQuery(ctx, file, line, symbol, "textDocument/definition", "definition");
}

Result<std::string> Manager::References(const Context& ctx, std::string_view file, int64_t line,
                                        std::string_view symbol) {
  return positionQuery(ctx, file, line, symbol, "textDocument/references", "reference");
}

Result<std::string> Manager::Hover(const Context& ctx, std::string_view file, int64_t line,
                                   std::string_view symbol) {
  return positionQuery(ctx, file, line, symbol, "textDocument/hover", "");
}

Result<std::string> Manager::Diagnostics(const Context& ctx, std::string_view file) {
  const std::string path = absPath(file);
  std::shared_ptr<client> c = VUSK_TRY(resolve(path));
  const std::string uri = pathToURI(path);
  const std::string shown = displayPath(ws_root_, path);
  // "No diagnostics" would read as a clean file; a server that died says so instead.
  auto not_running = [&](const Error& why) {
    return Error::New(fmt::format(
        "the language server for {} is not running ({}); its diagnostics are unknown", shown,
        why.Text()));
  };
  if (auto synced = c->ensureSynced(uri, path); !synced.ok()) {
    // Only a failed client gets the "not running" wording; otherwise the sync error, such as one
    // about the file itself, is passed on as it is.
    if (c->failed()) return not_running(synced.error());
    return std::move(synced).error();
  }
  // The version is read after the sync, so the wait is tied to the text the server was just given.
  auto diags = c->waitDiagnostics(ctx, uri, c->docVersion(uri), timings_.diag_wait);
  if (!diags.ok()) return not_running(diags.error());
  return formatDiagnostics(*diags, shown);
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<client>> running;
  {
    std::lock_guard lock(mu_);
    // Taking the map under the lock and closing outside it keeps a slow shutdown from blocking
    // other callers of resolve. The context is cancelled last, after each client's own close.
    running.swap(clients_);
  }
  for (auto& [key, c] : running) c->close();
  if (cancel_) cancel_();
}

}  // namespace vusk::lsp
