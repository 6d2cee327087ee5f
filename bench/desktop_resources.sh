#!/usr/bin/env bash
# The desktop program's resources as a lawyer's machine sees them, printed beside the goals:
#   idle     the window with one tab whose child answered once, 10 s later: the total memory
#            of the program and every process under it (web view, its helpers, the tab's vusk
#            serve) as their proportional share (PSS: a shared library counts once in all) and as
#            the sum of their resident sizes, what they allocated (anonymous), the machine's memory
#            pressure meanwhile, each process's part, and their CPU over the next 10 s
#   child    one tab's vusk serve child, resident memory
#   turns    200 more turns of that conversation: the window process and the web process, each
#            counted alone and by what they allocated (anonymous memory, which the kernel cannot
#            take back without swap, while a busy machine's page cache takes mapped library pages
#            in and out), after 50, 100, 150 and 200, and their growth beyond the first 50
#   10 tabs  the idle total plus nine more children started as the program starts them (the
#            page reuses an unused blank tab, so more tabs need more conversations)
#   felt     over those turns, Return to the model's request and the model's first delta to its
#            text shown in the page; then a new tab (five, each closed again) and a tab switch
#            (ten, to and from the long conversation), from the click to the frame that shows the
#            conversation, and of it the page's own part from its handler's mark; at the end a warm start, until the restored sign-in is checked and the
#            window shows. The page's times are its own marks (VUSK_PAGE_TIMING_FILE), in the
#            machine's clock as the fake model's and this script's are
#   flood    a model that streams one-character deltas as fast as they are read, for 15 s
#            through the real child: the peak total memory, and the slowest answer of the
#            program's main loop meanwhile (a second launch brings the window forward over the
#            session bus, handled by the main loop as the page's calls are)
# Runs on a virtual display with its own session bus and an unlocked keyring, in a temporary
# home, with the fake identity service and model of desktop/tests.
#
# usage: bench/desktop_resources.sh VUSK_DESKTOP VUSK     (e.g. build/dev/desktop/vusk-desktop build/dev/vusk)
set -uo pipefail

exe=$(realpath "${1:?the vusk-desktop program}") vusk=$(realpath "${2:?the vusk program}")
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../desktop/tests

if [[ -z "${VUSK_BENCH_INNER:-}" ]]; then
  for tool in xvfb-run dbus-run-session gnome-keyring-daemon xdotool xclip xwininfo python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  export VUSK_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi

tmp=$(mktemp -d)
trap 'kill -9 ${pid:-} ${identity:-} ${model:-} ${extra:-} 2>/dev/null; rm -rf "$tmp"' EXIT
export HOME=$tmp/home
mkdir -m 700 "$HOME"
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME BRIMLOW_DEV VUSK_DEPLOYMENT_PROFILE
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
log=$tmp/program.log

fail() {
  echo "FAIL: $*"
  tail -30 "$log" 2>/dev/null
  exit 1
}
# Polls a command for up to `limit` seconds (60 unless given as LIMIT=n before the call).
await() {
  local what=$1; shift
  local end=$((SECONDS + ${LIMIT:-60}))
  until "$@"; do
    ((SECONDS < end)) || fail "timed out waiting: $what"
    sleep 0.1
  done
}

# The program and every process under it.
tree_pids() {
  local all=($1) i=0
  while ((i < ${#all[@]})); do
    all+=($(pgrep -P "${all[i]}"))
    ((i++))
  done
  echo "${all[@]}"
}
# The sum over the processes of what `program` (awk, printing one number) reads in each one's
# /proc/PID/`file`; a process gone meanwhile counts 0.
sum_over() {
  local file=$1 program=$2 sum=0 p n
  shift 2
  for p in "$@"; do
    n=$(awk "$program" "/proc/$p/$file" 2>/dev/null)
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}
# The proportional share: a page mapped by n of the processes counts 1/n in each, so the sum is
# what they cost the machine together (their RSS counts the shared libraries once per process).
pss_kb() { sum_over smaps_rollup '/^Pss:/ {print $2}' "$@"; }
anon_kb() { sum_over smaps_rollup '/^Anonymous:/ {print $2}' "$@"; }
rss_kb() { sum_over status '/^VmRSS:/ {print $2}' "$@"; }
# Pages no other process maps: what the processes cost beyond the libraries they share.
private_kb() { sum_over smaps_rollup '/^Private_(Clean|Dirty):/ {k += $2} END {print k + 0}' "$@"; }
# CPU time in nanoseconds (the scheduler's own count): the 10 ms ticks of /proc/PID/stat would
# round an idle program's few milliseconds a second to a tick either way.
cpu_ns() { sum_over schedstat '{print $1}' "$@"; }
# The tab's `vusk serve` itself among the program's processes: the keeper it runs under carries
# the same arguments, so the executable's name tells them apart.
serve_child() {
  local p
  for p in $(tree_pids "$1"); do
    [[ "$(basename "$(readlink "/proc/$p/exe" 2>/dev/null)")" == vusk ]] || continue
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q ' serve --addr' && { echo "$p"; return; }
  done
}
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
# This run's own display stack: its X server, the session bus it runs on and what that bus
# started (the accessibility bus), the keyring. They map the program's libraries too, and stand
# in every lawyer's session; other programs' processes on this machine do not.
session_pids() {
  local p bus_run=$PPID
  for p in $(pgrep -x Xvfb); do
    tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qxF -- "$DISPLAY" && echo "$p"
  done
  for p in $(pgrep -x 'dbus-daemon|at-spi-bus-laun|at-spi2-registr|gnome-keyring-d'); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF -- "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" ||
      [[ " $(tree_pids "$bus_run") " == *" $p "* ]]; then
      echo "$p"
    fi
  done
}
# PSS alone (pss_alone.py): pages counted once across the program's processes and this run's
# display stack, whole where only unrelated processes share them; what the program costs a
# machine on which nothing else maps WebKit or Mesa, whatever else runs here.
pss_alone_kb() {
  python3 -B "$here/pss_alone.py" --own "$@" --session $(session_pids) | awk '/^total/ {print $2}'
}
# Whether a process has OpenGL's libraries mapped (Mesa's drivers, LLVM, EGL).
maps_gl() { grep -qE 'libLLVM|swrast_dri|libEGL_mesa|libgallium' "/proc/$1/maps" 2>/dev/null; }
# Each process's share: what it allocated itself (anonymous) and the files it maps (code, fonts).
breakdown() {
  local p
  for p in "$@"; do
    [[ -r /proc/$p/smaps_rollup ]] || continue
    awk -v name="$(cat "/proc/$p/comm" 2>/dev/null)" '/^Rss:/ {r = $2} /^Pss:/ {s = $2} /^Anonymous:/ {a = $2}
      /^Private_(Clean|Dirty):/ {v += $2}
      END { printf "    %-16s RSS %4.0f MB (anonymous %3.0f, mapped files %3.0f), its share PSS %4.0f MB, private %4.0f MB\n",
                   name, r / 1024, a / 1024, (r - a) / 1024, s / 1024, v / 1024 }' "/proc/$p/smaps_rollup"
  done
}
# Ends the program as the session does (SIGTERM); one that has not ended 60 s later is named
# rather than waited for (its own child, a zombie until waited for, counts as ended).
quit() {
  kill -TERM "$pid"
  ended() { [[ ! -e /proc/$pid ]] || [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" == Z ]]; }
  await "the program's end after SIGTERM" ended
  wait "$pid"
  pid=
}
row() { printf '%-44s %10s   goal %s\n' "$1" "$2" "$3"; }

python3 -B "$tests/fake_identity.py" "$tmp/port" "$tmp/identity.log" &
identity=$!
FAKE_MODEL_PACE=0.01 python3 -B "$tests/fake_model.py" "$tmp/model-port" "$tmp/model.log" &
model=$!
await "the fake services" test -s "$tmp/port" -a -s "$tmp/model-port"
touch "$tmp/identity.log" "$tmp/model.log"
export VUSK_AUTH_URL=http://127.0.0.1:$(cat "$tmp/port") FAKE_KEY=sk-bench VUSK_BINARY=$vusk
export VUSK_PAGE_TIMING_FILE=$tmp/marks
mkdir -p "$HOME/.vusk"
printf '%s\n' 'default_model = "fake"' '[sandbox]' 'bash = "off"' '[[providers]]' 'name = "fake"' \
  'kind = "openai"' "base_url = \"http://127.0.0.1:$(cat "$tmp/model-port")\"" 'model = "m-fake"' \
  'api_key_env = "FAKE_KEY"' >"$HOME/.vusk/config.toml"

title_re='^VUSKHalvane  '
"$exe" >"$log" 2>&1 &
pid=$!
window() { xdotool search --onlyvisible --name "$title_re" 2>/dev/null | head -1; }
has_window() { [[ -n "$(window)" ]]; }
await "the window" has_window
sleep 2
win=$(window)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool type --delay 30 lawyer
xdotool key Tab
xdotool type --delay 30 secret
xdotool key Return
await "the sign-in" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
sleep 3

# Types `text` into the composer at the foot of the conversation and sends it; when Return went
# is kept in $returned (seconds since the epoch).
say() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" 400 $((HEIGHT - 45)) click 1
  xdotool type --delay 20 "$1"
  returned=$(date +%s.%N)
  xdotool key Return
}
# Milliseconds from the last Return to the model's request for the message `text`.
asked_after() {
  python3 -c 'import json, sys
at = [json.loads(l)["at"] for l in open(sys.argv[1], encoding="utf-8") if json.loads(l).get("user") == sys.argv[2]]
print("%.0f" % ((at[-1] - float(sys.argv[3])) * 1000) if at else "-")' "$tmp/model.log" "$1" "$returned"
}
median() { printf '%s\n' "$@" | grep -v '^-$' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
say "hello"
await "the first answer saved" grep -rqF --include='*.jsonl' "再决定是否主张调整" "$HOME"
child=$(serve_child "$pid")
[[ -n "$child" ]] || fail "no serve child"

sleep 10
pids=($(tree_pids "$pid"))
idle_kb=$(rss_kb "${pids[@]}")
idle_pss_kb=$(pss_kb "${pids[@]}")
idle_private_kb=$(private_kb "${pids[@]}")
idle_alone_kb=$(pss_alone_kb "${pids[@]}")
idle_anon_kb=$(anon_kb "${pids[@]}")
window_alone_kb=$(pss_alone_kb "$pid")
t0=$(cpu_ns "${pids[@]}")
sleep 10
t1=$(cpu_ns "${pids[@]}")
child_kb=$(rss_kb "$child")
child_pss_kb=$(pss_kb "$child")
child_private_kb=$(private_kb "$child")
echo "vusk-desktop resources ($(date -u +%F), $(nproc) cores, load $(cut -d" " -f1 /proc/loadavg); processes: ${#pids[@]})"
row "idle window, one tab, total PSS alone" "$(mb "$idle_alone_kb") MB" "<= 250 MB (pages counted once in the program and its display)"
row "idle window, one tab, total anonymous" "$(mb "$idle_anon_kb") MB" "(what they allocated, which no page cache takes out)"
# A machine short of memory takes the libraries' pages out of the processes, and every PSS and
# RSS row then reads low: the pressure beside them says whether they hold.
row "  the machine's memory meanwhile" "$(awk '/^MemAvailable:/ {printf "%.0f MB available", $2 / 1024}' /proc/meminfo)" \
  "(pressure $(awk '/^some/ {print $3}' /proc/pressure/memory 2>/dev/null): while the kernel reclaims, the PSS rows read low)"
row "idle window, one tab, window process alone" "$(mb "$window_alone_kb") MB" ""
row "idle window, OpenGL in the window process" "$(maps_gl "$pid" && echo mapped || echo none)" "none without a GPU"
row "idle window, one tab, total PSS" "$(mb "$idle_pss_kb") MB" "(the kernel's: depends on who else maps its libraries)"
row "idle window, one tab, total RSS" "$(mb "$idle_kb") MB" "<= 400 MB (shared libraries counted per process)"
row "idle window, one tab, private memory" "$(mb "$idle_private_kb") MB" "(pages no other process maps)"
row "idle window, one tab, CPU over 10 s" "$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f ms/s", d / 1e6 / 10 }')" "<= 15 ms/s"
row "one tab's serve child, RSS" "$(mb "$child_kb") MB" "<= 25 MB"
row "one tab's serve child, PSS" "$(mb "$child_pss_kb") MB" "(its share of the program's pages)"
row "one tab's serve child, private memory" "$(mb "$child_private_kb") MB" ""
echo "  the idle total by process (after the CPU's 10 s):"
breakdown "${pids[@]}"
echo "  the files mapped most (resident MB, summed over the processes):"
for p in "${pids[@]}"; do cat "/proc/$p/smaps" 2>/dev/null; done |
  awk '/^[0-9a-f]+-[0-9a-f]+ / {file = $6} /^Rss:/ && file ~ /^\// {kb[file] += $2}
       END { for (f in kb) printf "%8.1f %s\n", kb[f] / 1024, f }' | sort -rn | head -8

# A smoke run (CI) stops after the idle window: that the whole way there works is its point.
[[ -z "${VUSK_BENCH_SMOKE:-}" ]] || exit 0

# A window that runs all day: 200 more turns of one conversation, the window process and the
# page's web process counted alone and by their anonymous memory after 50, 100, 150 and 200.
answers() { grep -rhoF --include='*.jsonl' "再决定是否主张调整" "$HOME" | wc -l; }
web=$(pgrep -P "$pid" -f WebKitWebProcess | head -1)
turns_window=() turns_web=() anon_window=() anon_web=()
returns=()
for n in $(seq 200); do
  say "question $n"
  await "turn $n answered" bash -c "(( \$(grep -rhoF --include='*.jsonl' '再决定是否主张调整' '$HOME' | wc -l) > $n ))"
  returns+=("$(asked_after "question $n")")
  if ((n % 50 == 0)); then
    sleep 3
    turns_window+=("$(pss_alone_kb "$pid")")
    turns_web+=("$(pss_alone_kb "$web")")
    anon_window+=("$(anon_kb "$pid")")
    anon_web+=("$(anon_kb "$web")")
  fi
done
series() { local k; for k in "$@"; do printf '%s ' "$(mb "$k")"; done; }
row "turns 50/100/150/200: window process alone" "$(series "${turns_window[@]}")MB" ""
row "turns 50/100/150/200: web process alone" "$(series "${turns_web[@]}")MB" ""
row "turns 50/100/150/200: window anonymous" "$(series "${anon_window[@]}")MB" ""
row "turns 50/100/150/200: web process anonymous" "$(series "${anon_web[@]}")MB" ""
row "Return to the model's request (200 turns)" "median $(median "${returns[@]}") ms" "<= 100 ms (as the window sends it; load $(cut -d" " -f1 /proc/loadavg))"
row "200 turns: growth beyond the first 50" \
  "$(mb $((turns_window[3] - turns_window[0] + turns_web[3] - turns_web[0]))) MB" "<= 3 MB (window and web process, alone; load $(cut -d" " -f1 /proc/loadavg))"
row "200 turns: anonymous growth beyond the first 50" \
  "$(mb $((anon_window[3] - anon_window[0] + anon_web[3] - anon_web[0]))) MB" "<= 3 MB (window and web process)"
# The model's first delta of each turn (LOG.first) to the frame that showed the answer's first
# text (the page's marks): each written delta with the first mark after it and before the next
# turn's, so that a turn whose mark went missing shifts no other turn onto it.
python3 - "$tmp/model.log.first" "$tmp/marks" <<'PY'
import bisect, json, sys
written = sorted(json.loads(l)["at"] * 1000 for l in open(sys.argv[1], encoding="utf-8"))
shown = sorted(float(l.split()[1]) for l in open(sys.argv[2]) if l.startswith("answer-first-shown "))
gaps = []
for i, w in enumerate(written):
    j = bisect.bisect_left(shown, w)
    if j < len(shown) and (i + 1 == len(written) or shown[j] < written[i + 1]):
        gaps.append(shown[j] - w)
gaps.sort()
print("%-44s %10s   goal %s" % ("first delta to its text shown (%d of %d turns)" % (len(gaps), len(written)),
      "median %.0f ms" % gaps[len(gaps) // 2] if gaps else "-", "<= 50 ms (p90 %.0f ms)" % gaps[len(gaps) * 9 // 10] if gaps else ""))
PY

# A new tab and a tab switch, as she clicks them: from the click to the frame that shows the
# conversation (the page's mark after the click), and of it the page's own part, from its mark at
# the click's handler (tab-new, tab-switch) on; the rest is the click's way to the page.
shown_after() {
  python3 -c 'import sys
marks = [(name, float(t)) for name, t in (l.split() for l in open(sys.argv[1]))]
clicked = float(sys.argv[2]) * 1000
shown = [t for name, t in marks if name == "conversation-shown" and t > clicked]
began = [t for name, t in marks if name in ("tab-new", "tab-switch") and t > clicked]
print("%.0f" % (shown[0] - clicked) if shown else "-", "%.0f" % (shown[0] - began[0]) if shown and began and began[0] <= shown[0] else "-")' "$tmp/marks" "$1"
}
element() { /usr/bin/python3 -B "$tests/page_element.py" "$@"; }
# Clicks the element `page_element.py ARGS` finds, and waits for the conversation it shows; its
# time is appended to the array named by the first argument, the page's part to NAME_page.
timed_click() {
  local into=$1 at clicked took; shift
  at=$(element "$@") || fail "the page shows no $*"
  local before; before=$(grep -c '^conversation-shown ' "$tmp/marks")
  clicked=$(date +%s.%N)
  xdotool mousemove $at click 1
  await "the conversation shown after $*" bash -c "(( \$(grep -c '^conversation-shown ' '$tmp/marks') > $before ))"
  read -ra took <<<"$(shown_after "$clicked")"
  eval "$into+=(\"${took[0]}\") ${into}_page+=(\"${took[1]}\")"
  sleep 0.5
}
new_tabs=() switches=() new_tabs_page=() switches_page=()
for i in $(seq 5); do
  timed_click new_tabs 新建会话 --role "push button"
  for j in 1 2; do
    timed_click switches "" --prefix --role "page tab"
    timed_click switches "" --prefix --role "page tab" --last
  done
  at=$(element 关闭会话 --role "push button" --last) || fail "no close button"
  before=$(grep -c '^conversation-shown ' "$tmp/marks")
  xdotool mousemove $at click 1
  await "the new tab closed" bash -c "(( \$(grep -c '^conversation-shown ' '$tmp/marks') > $before ))"
  sleep 1
done
row "new tab, click to its conversation shown" "median $(median "${new_tabs[@]}") ms" "<= 150 ms (5; the page's part $(median "${new_tabs_page[@]}") ms; load $(cut -d" " -f1 /proc/loadavg))"
row "tab switch, click to the conversation shown" "median $(median "${switches[@]}") ms" "<= 100 ms (20, to and from 200 turns; the page's part $(median "${switches_page[@]}") ms; load $(cut -d" " -f1 /proc/loadavg))"

# Nine more children, started as the program starts a tab's; their standard input is a pipe this
# script holds open.
mkfifo "$tmp/hold"
exec 7<>"$tmp/hold"
extra=
for i in $(seq 9); do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd "$HOME" && VUSK_SERVE_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n') \
    exec "$vusk" serve --addr "127.0.0.1:$port" --cors --auth token --stop-when-stdin-closes <"$tmp/hold" >/dev/null 2>&1) &
  extra+=" $!"
done
sleep 5
extra_kb=0
for p in $extra; do
  for c in $(tree_pids "$p"); do [[ "$(cat /proc/$c/comm 2>/dev/null)" == vusk ]] && extra_kb=$((extra_kb + $(rss_kb "$c"))); done
done
row "10 tabs, total RSS (idle + 9 children)" "$(mb $((idle_kb + extra_kb))) MB" "(none; 400 + 9 x 25 = 625 MB)"
kill $extra 2>/dev/null
extra=

# The flood: the page keeps answering while a child streams as fast as it can.
say "flood"
await "the flood at the model" grep -q '"user": "flood"' "$tmp/model.log"
peak=0 peak_self=0 slowest=0
end=$((SECONDS + 15))
while ((SECONDS < end)); do
  kb=$(rss_kb $(tree_pids "$pid"))
  ((kb > peak)) && peak=$kb
  kb=$(rss_kb "$pid")
  ((kb > peak_self)) && peak_self=$kb
  start=$(date +%s%N)
  timeout 30 "$exe" >/dev/null 2>&1
  ms=$((($(date +%s%N) - start) / 1000000))
  ((ms > slowest)) && slowest=$ms
  sleep 0.5
done
LIMIT=120 await "the flood's end" grep -q '"flood":' "$tmp/model.log"
sent=$(sed -n 's/.*"flood": *\([0-9]*\).*/\1/p' "$tmp/model.log" | tail -1)
sleep 5
after_kb=$(rss_kb $(tree_pids "$pid"))
row "flood of $sent deltas in 15 s: desktop peak RSS" "$(mb "$peak_self") MB" "< 300 MB (today 910 MB)"
row "flood: peak total RSS (with web view, child)" "$(mb "$peak") MB" "(none)"
row "flood: slowest main-loop answer" "$slowest ms" "<= 1000 ms (today 7300 ms)"
row "5 s after the flood, total RSS" "$(mb "$after_kb") MB" "(none; today 568 MB)"
quit

# A warm start: the program again, its sign-in restored from the keyring, until the page has
# checked the stored token and the window shows it.
: >"$tmp/identity.log"
started=$(date +%s%N)
"$exe" >"$log" 2>&1 &
pid=$!
restored() { grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log" && has_window; }
await "the restored sign-in" restored
row "warm start to the signed-in page" "$((($(date +%s%N) - started) / 1000000)) ms" "<= 3000 ms (load $(cut -d" " -f1 /proc/loadavg))"
quit
