"""Streams 5,000 deltas into one answer of the desktop page in headless Chromium and reports the
time per delta: once as one burst, once spread over tasks as a stream arrives (ten deltas a
task). A measurement for a person to compare, not a check: it always exits 0 (77 without
Chromium).

usage: python3 -B page_bench.py CHROMIUM DIST OUT   (-B: no __pycache__ in the source tree)
"""
import json

from page_harness import Page, shutdown
from page_fixtures import SIGNED_IN

DELTAS = 5000

STREAM = """(async (spread) => {
  const emit = (kind, text) => window.__emit('agent:event', {kind, text, tabId: 't1'});
  const task = () => new Promise(r => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
  emit('turn_started');
  const start = performance.now();
  for (let i = 0; i < %d; i++) {
    emit('text', (i %% 40 === 39) ? '段落。\\n\\n' : '字');
    if (spread && i %% 10 === 9) await task();
  }
  emit('turn_done');
  await new Promise(r => requestAnimationFrame(() => r()));
  const ms = performance.now() - start;
  const shown = document.querySelectorAll('.msg.assistant .md');
  return {ms, chars: shown[shown.length - 1].textContent.length};
})(%s)"""

# The sidebar's tree with 5,000 cases (two topics each): the time from the change event to the
# rendered first page, and to the next page after "show more".
CASES = 5000
TREE_5000 = [{"key": "project_/c/%d" % i, "kind": "project", "label": "案件%04d 张三诉李四合同纠纷" % i, "root": "/c/%d" % i,
              "children": [{"key": "topic_%d_%d" % (i, j), "kind": "topic", "label": "会话%d" % j,
                            "topicId": "t%d_%d" % (i, j), "root": "/c/%d" % i} for j in range(2)]}
             for i in range(CASES)]
TREE_READ = """(async () => {
  const rendered = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  let start = performance.now();
  window.__emit('project-tree:changed');
  while (document.querySelectorAll('.tree > .node').length < 2) await new Promise(r => setTimeout(r, 0));
  await rendered();
  const first = performance.now() - start;
  start = performance.now();
  document.querySelector('.tree-more').click();
  await rendered();
  return {first, more: performance.now() - start, nodes: document.querySelectorAll('.tree .node').length};
})()"""


def tree_bench():
    replies = dict(SIGNED_IN, ListProjectTree=[])
    page = Page(replies)
    page.wait("document.querySelector('.md')")
    page.eval("window.__FAKE__.replies.ListProjectTree = %s; true" % json.dumps(TREE_5000))
    result = page.eval(TREE_READ)
    print("tree of %d cases: first page shown %.1f ms after the change, next page %.1f ms (%d nodes in the page)" % (
        CASES, result["first"], result["more"], result["nodes"]))
    page.close()


try:
    tree_bench()
    for spread in (False, True):
        page = Page(SIGNED_IN)
        page.wait("document.querySelector('.md')")
        result = page.eval(STREAM % (DELTAS, json.dumps(spread)))
        print("%s: %d deltas in %.1f ms, %.3f ms per delta (%d characters shown)" % (
            "spread over tasks" if spread else "one burst", DELTAS, result["ms"], result["ms"] / DELTAS,
            result["chars"]))
        page.close()
finally:
    shutdown()
