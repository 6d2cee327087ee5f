"""Opens the session list of a topic with 2,000 saved conversations in headless Chromium and
reports the time until the first page is drawn, and the time of each further page. A measurement
for a person to compare, not a check: it always exits 0 (77 without Chromium).

usage: python3 -B page_bench_sessions.py CHROMIUM DIST OUT
"""
from page_harness import Page, shutdown
from page_fixtures import SIGNED_IN

SESSIONS = 2000
ROWS = [{"path": "/cases/合同纠纷/.vusk/sessions/s-%04d.jsonl" % i, "preview": "第 %d 个会话的第一句话" % i,
         "title": "会话 %d" % i, "turns": 1 + i % 30, "createdAt": 1766900000000 - i * 60000,
         "lastActivityAt": 1766900000000 - i * 1000, "modTime": 1766900000000 - i * 1000, "current": i == 0,
         "open": i < 3, "scope": "project", "workspaceRoot": "/cases/合同纠纷", "topicId": "p1",
         "topicTitle": "起诉状草稿"} for i in range(SESSIONS)]

OPEN = """(async () => {
  const start = performance.now();
  [...document.querySelectorAll('.session-tools button')].find(b => b.textContent === '会话记录').click();
  while (!document.querySelector('.session-row')) await new Promise(r => setTimeout(r, 0));
  await new Promise(r => requestAnimationFrame(() => r()));
  const first = performance.now() - start;
  const more = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    document.querySelector('.session-list + button').click();
    await new Promise(r => requestAnimationFrame(() => r()));
    more.push(performance.now() - t0);
  }
  return {first, more, rows: document.querySelectorAll('.session-row').length};
})()"""

try:
    page = Page(dict(SIGNED_IN, ListSessions=ROWS, ReplayPendingPrompts=None))
    page.wait("window.__count('ReplayPendingPrompts') >= 1")
    result = page.eval(OPEN)
    print("%d sessions: first page drawn in %.1f ms; five more pages in %s ms (%d rows shown)" % (
        SESSIONS, result["first"], ", ".join("%.1f" % m for m in result["more"]), result["rows"]))
    page.close()
finally:
    shutdown()
