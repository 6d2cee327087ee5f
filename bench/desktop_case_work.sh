#!/usr/bin/env bash
# The window after one case's work, as a lawyer does it: a case made through the page, 500
# materials (DOCX, Markdown, text) imported through the chooser (their folder, all picked), its 材料
# opened, 重建案件数据, then searches, each timed from its start to the frame that shows its hits
# (the page's marks, VUSK_PAGE_TIMING_FILE; goal: at most 2 s over 2,000 materials, the bench run
# with MATERIALS 2000). The window process counted alone (bench/pss_alone.py)
# before the import, after each step and idle after the work, beside the goal (at most 1.3 times
# the window before the import), and what a trim of its heap by hand (gdb) then still frees
# (goal: at most 10 MB). Runs on desktop/tests/window_test.sh's display, bus, keyring and fake
# services, whose helpers it uses.
#
# usage: bench/desktop_case_work.sh VUSK_DESKTOP VUSK [MATERIALS]   (500 materials unless given)
if [[ -z "${VUSK_WINDOW_MODE_FILE:-}" ]]; then
  set -uo pipefail
  desktop=$(realpath "${1:?the vusk-desktop program}") vusk=$(realpath "${2:?the vusk program}")
  version=$("$vusk" version | awk '{print $2}')
  here=$(cd "$(dirname "$0")" && pwd)
  export VUSK_WINDOW_MODE_FILE=$here/desktop_case_work.sh VUSK_CASE_WORK_MATERIALS=${3:-500} VUSK_WINDOW_TEST_LIMIT=3600
  exec bash "$here/../desktop/tests/window_test.sh" casework "$desktop" /bin/true "$version" \
    "$(mktemp -d)/case-work.png" "$vusk"
fi

# Sourced by window_test.sh from here on.
command -v gdb >/dev/null || { echo "skipped: gdb is not installed"; exit 77; }
count=$VUSK_CASE_WORK_MATERIALS
bench=$(cd "$(dirname "$VUSK_WINDOW_MODE_FILE")" && pwd)
start_fake_model "${6:?the vusk program}"

# The materials: a lease dispute's file, a third each as DOCX, Markdown and text.
python3 - "$HOME/picked/材料" "$count" <<'PY'
import os, sys, zipfile
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
body = ["王建国诉上海锦程贸易有限公司房屋租赁合同纠纷", "出租人：王建国；承租人：上海锦程贸易有限公司。",
        "租金每月人民币 12,000 元，押金人民币 24,000 元，漏水维修由出租人负责。"]
def docx(path, lines):
    para = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % l for l in lines)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>%s</w:body></w:document>' % para)
for i in range(count):
    lines = body + ["第%d份证据：%s年%d月的往来记录，写明漏水维修与押金退还的约定。" % (i + 1, 2020 + i % 5, i % 12 + 1)] * 20
    kind = i % 3
    name = os.path.join(folder, "证据%04d%s" % (i + 1, (".docx", ".md", ".txt")[kind]))
    if kind == 0:
        docx(name, lines)
    else:
        with open(name, "w", encoding="utf-8") as f:
            f.write("\n\n".join(lines) + "\n")
PY

# Waits (10 minutes at most) until the window process has used under 30 ms of CPU a second for
# three seconds in a row: the call it was given has ended.
await_quiet() {
  local quiet=0 last now until=$((SECONDS + 600))
  last=$(awk '{print $1}' "/proc/$pid/schedstat")
  while ((quiet < 3)); do
    ((SECONDS < until)) || fail "the window never went quiet"
    sleep 1
    now=$(awk '{print $1}' "/proc/$pid/schedstat")
    if (((now - last) < 30000000)); then ((quiet++)); else quiet=0; fi
    last=$now
  done
}
window_alone() { python3 -B "$bench/pss_alone.py" --own "$pid" | awk '/^total/ {printf "%.0f", $2 / 1024}'; }
# What the window allocated (its heap and the toolkit's): the kernel cannot take it back without
# swap, while a busy machine's page cache takes the mapped libraries' pages counted above in and
# out (a window read 136 MB before the import and 72 MB after it at load 47).
window_anon() { awk '/^Anonymous:/ {printf "%.0f", $2 / 1024}' "/proc/$pid/smaps_rollup"; }
report() { printf '%-44s %6s MB\n' "$1" "$2"; }
export VUSK_PAGE_TIMING_FILE=$tmp/marks
start_with_case_page
sleep 5
before=$(window_alone) before_anon=$(window_anon)
report "window alone before the import" "$before"
report "  of it allocated (anonymous)" "$before_anon"

# The import: the chooser at the folder, everything in it picked.
chooser() { xdotool search --name '^选择案件材料$' >/dev/null; }
until=$((SECONDS + 60))
until chooser; do
  ((SECONDS < until)) || fail "the material chooser never opened"
  case_section materials
  click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
  within 3 chooser && break
done
choose_path "选择案件材料" "$HOME/picked/材料/" chooser
sleep 2
# In the folder now: its first file clicked, then every file picked.
dialog=$(xdotool search --name '^选择案件材料$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool windowfocus --sync "$dialog"
xdotool mousemove $((X + 260)) $((Y + 75)) click 1
sleep 0.5
shoot folder-open
xdotool windowfocus --sync "$dialog"
xdotool key ctrl+a
sleep 1
shoot selected
xdotool key Return
started=$SECONDS
parsed() { (($(find "$case/案件材料/解析结果" -name '*.semantic.json' 2>/dev/null | wc -l) >= count)); }
LIMIT=1800 within 1800 parsed || fail "the import did not parse $count materials"
await "the import's transaction removed" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging' 2>/dev/null)\" ]]"
report "window alone after the import ($((SECONDS - started)) s)" "$(window_alone)"
sleep 3
case_section materials
sleep 5
shoot materials
report "window alone with 材料 open" "$(window_alone)"
case_section overview
click_named "重建案件数据" --role "push button"
sleep 1
# The confirmation puts the keyboard on 取消; the rebuild is the button before it.
xdotool key shift+Tab Return
sleep 2
await_quiet
shoot rebuilt
report "window alone after 重建案件数据" "$(window_alone)"
case_section materials
searches_shown() { cat "$tmp/marks" 2>/dev/null | grep -c '^search-shown '; }
for word in 押金 漏水维修 租金 出租人 往来记录 上海锦程 二〇二〇 违约 证据0100 维修 退还 承租人 约定; do
  at=$(/usr/bin/python3 -B "$(dirname "$0")/page_element.py" 检索案件材料) || fail "no search field"
  xdotool mousemove $at click 1
  xdotool key ctrl+a
  paste_text "$word"
  shown=$(searches_shown)
  xdotool key Return
  # Its hits shown before the next, so that no search is cut short by another; a program that
  # makes no marks (an older build, side by side) is given two seconds.
  if [[ -s $tmp/marks ]]; then
    await "the hits for $word" bash -c "(( \$(cat '$tmp/marks' | grep -c '^search-shown ') > $shown ))"
    sleep 1
  else
    sleep 2
  fi
done
shoot searched
# Each search from its start to the frame that showed its hits, as the page marked them.
python3 - "$tmp/marks" "$count" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import os, sys
took, start = [], None
marks = open(sys.argv[1]).read().split("\n") if os.path.exists(sys.argv[1]) else []
for name, at in (l.split() for l in marks if l):
    if name == "search-start":
        start = float(at)
    elif name == "search-shown" and start is not None:
        took.append(float(at) - start)
        start = None
took.sort()
print("%-44s %10s   goal <= 2000 ms over 2,000 materials (slowest %s; load %s)" % (
    "search over %s materials (%d searches)" % (sys.argv[2], len(took)),
    "median %.0f ms" % took[len(took) // 2] if took else "-", "%.0f ms" % took[-1] if took else "-", sys.argv[3]))
PY
# Idle as a lawyer leaves the window after her work (the heap is given back a second after the
# calls and once more ten seconds later).
sleep 20
idle=$(window_alone) idle_anon=$(window_anon)
report "window alone idle after one case's work" "$idle"
report "  of it allocated (anonymous)" "$idle_anon"
awk -v a="$idle" -v b="$before" 'BEGIN { printf "%-44s %6.2f x   goal <= 1.3 x (load %s)\n", "  against before the import", a / b, "'"$(cut -d' ' -f1 /proc/loadavg)"'" }'
gdb -q -batch -p "$pid" -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || fail "gdb could not trim the heap"
sleep 2
trimmed=$(window_alone) trimmed_anon=$(window_anon)
report "window alone after a trim by hand" "$trimmed"
awk -v a="$idle_anon" -v b="$before_anon" 'BEGIN { printf "%-44s %6.2f x   goal <= 1.3 x\n", "  allocated idle after, against before", a / b }'
printf '%-44s %6s MB   goal <= 10 MB\n' "  the trim by hand freed of the allocated" "$((idle_anon - trimmed_anon))"
printf '%-44s %6s MB   goal <= 10 MB\n' "  the trim by hand freed" "$((idle - trimmed))"
