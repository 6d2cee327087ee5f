"""What every page-test file shares: the case registry, a signed-in page, the hostile name, and
the runner that plays each case and reports it. A file of cases imports from here and ends with
`run()`; it is started as FILE CHROMIUM DIST OUT (see page_harness.py).
"""
import os
import sys

from page_harness import Page, out, shutdown
from page_fixtures import SIGNED_IN

XSS = '<img src=x onerror="window.__pwned=1">'

cases = []


def case(fn):
    cases.append(fn)
    return fn


def signed_in_page(replies=None, **kw):
    page = Page(replies or SIGNED_IN, **kw)
    page.wait("document.querySelector('.md') && document.querySelector('.tree .open-link')")
    return page


def case_section(page, name):
    """Shows the case page's section `name` through its navigation."""
    item = "document.querySelector('.case-nav-item[data-section=\"%s\"]')" % name
    page.wait(item)
    page.eval(item + ".click(); true")
    page.wait("!document.querySelector('.case-section-%s').hidden" % name)


def case_page_text(page):
    """What the case page shows, section after section, as the lawyer reads them in turn."""
    return page.eval("""(() => { const shown = [];
        for (const b of document.querySelectorAll('.case-nav-item')) {
          b.click(); shown.push(document.querySelector('.case-sections').innerText); }
        document.querySelector('.case-nav-item').click(); return shown.join('\\n'); })()""")


def run():
    failed = 0
    try:
        # VUSK_PAGE_CASES="name,name": only those cases, while working on them.
        only = set(filter(None, os.environ.get("VUSK_PAGE_CASES", "").split(",")))
        for fn in cases:
            if only and fn.__name__ not in only:
                continue
            try:
                fn()
                print("PASS " + fn.__name__)
            except Exception as err:  # one case's fault is reported and the others still run
                failed += 1
                print("FAIL %s: %s" % (fn.__name__, err))
    finally:
        shutdown()
    print("screenshots in " + out)
    sys.exit(1 if failed else 0)
