/*
 * Holds the whole browser page, with its markup, style and script, in one string constant. The
 * script loads /history first and opens the /events stream only once that has finished or failed,
 * so old messages stand above live ones. Text deltas are appended to one open line, kept in
 * `current`, until a turn_done, a tool_dispatch or a new submission closes it. Input goes out by
 * POST to /submit, and the reply comes back over the event stream.
 */
#include <string>
#include <string_view>

#include "internal/serve/server.h"

namespace vusk::serve {

// A self-contained browser client of this server: system fonts, no outside requests, and every
// text from the stream is put in as text, never as markup.
extern const std::string_view kIndexHTML;
// The extern declaration above gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file. The raw string ends at the first closing
// parenthesis followed by html and a quote, so the page must not contain that sequence. In the
// script, LANG decides the language only when it is "zh" or "en"; with any other value, the
// unreplaced marker included, the browser's own language does.
const std::string_view kIndexHTML = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VUSK</title>
<style>
  body { margin: 0; font-family: -apple-system, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif;
         background: #1a1a2e; color: #e0e0e0; display: flex; flex-direction: column; height: 100vh; }
  #log { flex: 1; overflow-y: auto; padding: 16px; white-space: pre-wrap; }
  .ev { margin: 4px 0; }
  .user { color: #8ab4f8; }
  .notice { color: #e94560; }
  form { display: flex; gap: 8px; padding: 12px; background: #16213e; }
  textarea { flex: 1; background: #1a1a2e; color: #e0e0e0; border: 1px solid #0f3460; border-radius: 6px; }
  button { background: #e94560; color: #fff; border: 0; border-radius: 6px; padding: 0 16px; }
</style>
</head>
<body>
<div id="log"></div>
<form id="f"><textarea id="input" rows="2"></textarea><button id="send" type="submit"></button></form>
<script>
const LANG = "__LANG__";
const zh = LANG === "zh" || (LANG !== "en" && (navigator.language || "").startsWith("zh"));
const T = zh ? { send: "发送", lost: "连接已断开，正在重新连接…" } : { send: "Send", lost: "Connection lost, reconnecting…" };
document.getElementById("send").textContent = T.send;
const log = document.getElementById("log");
let current = null;
function line(cls, text) {
  const div = document.createElement("div");
  div.className = "ev " + cls;
  div.textContent = text;
  log.appendChild(div);
  log.scrollTop = log.scrollHeight;
  return div;
}
function onEvent(ev) {
  if (ev.kind === "text") {
    if (!current) current = line("text", "");
    current.textContent += ev.text || "";
  } else if (ev.kind === "turn_done") {
    current = null;
  } else if (ev.kind === "notice") {
    line("notice", ev.text || "");
  } else if (ev.kind === "tool_dispatch") {
    current = null;
    line("tool", "⚙ " + ((ev.tool && ev.tool.name) || ""));
  }
}
function connect() {
  const es = new EventSource("/events");
  es.onmessage = (m) => { try { onEvent(JSON.parse(m.data)); } catch (e) {} };
  es.onerror = () => { line("notice", T.lost); };
}
async function loadHistory() {
  try {
    const r = await fetch("/history");
    if (!r.ok) return;
    const data = await r.json();
    for (const m of (data.messages || data || [])) {
      if (m && typeof m.content === "string") line(m.role === "user" ? "user" : "text", m.content);
    }
  } catch (e) {}
}
document.getElementById("f").addEventListener("submit", async (e) => {
  e.preventDefault();
  const box = document.getElementById("input");
  const input = box.value.trim();
  if (!input) return;
  box.value = "";
  line("user", input);
  current = null;
  await fetch("/submit", { method: "POST", headers: { "Content-Type": "application/json" },
                           body: JSON.stringify({ input }) });
});
loadHistory().then(connect);
</script>
</body>
</html>
)html";

}  // namespace vusk::serve
