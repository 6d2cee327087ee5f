#!/usr/bin/env bash
# The desktop program as a person meets it, on a virtual display with its own session bus and
# an unlocked keyring, in a temporary home:
#   window   a tabs file of an older version is written back in the program's form; the window
#            is titled with the version, the page shows what Version answers and the
#            Settings shortcut's window event (a screenshot is kept for a person to look at),
#            closing hides it, a second launch exits
#            and shows it again, SIGTERM while it is hidden ends the program and writes
#            desktop-window.json; started again, Control+Q quits although closing only hides
#   signin   the page's sign-in form, typed into with xdotool, signs in with a fake identity
#            service (VUSK_AUTH_URL) and the program checks the token; started again, the program
#            restores the sign-in from the keyring without the form (screenshots of both)
#   chat     (VUSK, the vusk program, as a sixth argument) the restored sign-in shows the
#            workspace; a message typed into the composer reaches a fake model, whose streamed
#            answer (Chinese, a table, a long file name) the page shows; the window made small
#            keeps the answer's end in view (screenshots of each step); the answer's "导出 Word"
#            opens the GTK save dialog, typed into, and the DOCX is written 0600; killed with -9 during
#            the next answer, the program's serve child saves that turn and exits
#   cases    eight cases made through the page and the folder dialog, each tab named by its case
#            and the strip scrolling; a hostile rename (a right-to-left override, 5,000 characters)
#            stored plain and bounded; a case page with its timeline; the private folders 0700
#            (screenshots of each)
#   registry a damaged case registry (a FIFO) is named on the page after the sign-in and never
#            written; new global conversations are opened and kept, the lawyer told so, and
#            registered once each when the file is moved away (screenshots)
#   twobuses a second program on the same home but another session bus (another login) is
#            refused with a Chinese message and a dialog (screenshot), exit 1; the first runs on
#   materials  a case made through the page and the folder dialog; its case page's import button
#            opens the GTK file chooser, typed into (Control+L, the path, Enter); 合同.txt
#            (GB18030) is imported and listed completed, then a DOCX LibreOffice wrote with its header
#            and footnote, then a scanned page read by tesseract (screenshots of each step)
#   templates a Markdown template picked in the system chooser from the case page (导入模板):
#            its private pair in 案件材料/文书模板 with the source byte for byte; then 准备草稿
#   redaction the case page's redaction section: the switch clicked on (revision 1 on disk), a
#            parsed material with an id number, a phone, a party name and a case number
#            previewed, the case number left unchecked as the program offers it and the name
#            unchecked by a click, 应用; the copy listed on the page, and on disk the pair whose
#            outputSha256 is the copy's and whose unselectedFindings are those two (screenshots)
#   ocr      a case page's OCR card, which says Debian's engine reads scans, installs the private
#            engine as its option offers (安装专用识别环境); the program,
#            stopped once the install's warm-up has ended and killed, is started again and its
#            start-up recovery writes the ready marker; the card then says the engine is ready
#            (screenshots of both)
#   killed   an import killed (under gdb) once its journal holds every row published, before its
#            transaction is cleared; started again, the case page's recovery banner offers 完成导入,
#            whose click lists the material completed (screenshots of both)
#   settings (VUSK as a sixth argument) signed in, Control+, opens the settings page; the
#            permission mode is switched to "全部拒绝" with the keyboard (xdotool), config.toml
#            then holds it while its other lines stay (screenshots before and after); a line
#            then broken by hand is named on the page opened again (screenshot)
#   profile  a group-readable deployment profile root is refused with PROFILE_STARTUP_DENIED, exit 1
#   lease    (VUSK_DESKTOP built to accept profiles of the commit below) a valid root holds
#            .profile-lock/owner.json while the program runs and none after it quits; a second
#            start meanwhile is refused
#   research (VUSK_DESKTOP built with the law database at a fake on 127.0.0.1) a question typed
#            into the case page's research reaches the fake law database; its law and outline are shown
#            (screenshots of each step)
#   schedule a deadline typed into the case page's form (title, date and time) is stored in UTC with the
#            zone Asia/Shanghai, 0600, and shown on the case page and in the calendar (screenshots)
# usage: window_test.sh window|signin|chat|settings|cases|registry|twobuses|materials|templates|redaction|ocr|killed|schedule|profile|lease|research VUSK_DESKTOP X_WINDOW VERSION SCREENSHOT [VUSK]
set -uo pipefail

mode=$1 exe=$2 xwindow=$3 version=$4 shot=$5
title="VUSKHalvane  $version"

if [[ -z "${VUSK_WINDOW_TEST_INNER:-}" ]]; then
  for tool in Xvfb dbus-run-session xwininfo; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  export VUSK_WINDOW_TEST_INNER=1
  # A runtime folder of this run's own: the accessibility bus's socket (and the keyring's) would
  # otherwise sit at one path under ~/.cache for every check running at the same time.
  VUSK_WINDOW_TEST_RUNTIME=$(mktemp -d) || exit 1
  export VUSK_WINDOW_TEST_RUNTIME XDG_RUNTIME_DIR=$VUSK_WINDOW_TEST_RUNTIME
  exec bash "$(dirname "$0")/under_display.sh" dbus-run-session -- "$0" "$@"
fi

fail() {
  echo "FAIL: $*"
  echo "--- windows"; xwininfo -root -tree 2>&1 | grep -i vusk
  [[ -s "${tmp:-}/model.log" ]] && { echo "--- the model's requests"; cat "$tmp/model.log"; }
  [[ -s "${tmp:-}/law.log" ]] && { echo "--- the law database's requests"; cat "$tmp/law.log"; }
  [[ -f "${log:-}" ]] && { echo "--- program output"; grep -v '^    #' "$log" | tail -60; }
  xwininfo -root >/dev/null 2>&1 || echo "--- the display ${DISPLAY:-} does not answer"
  [[ -n "${shot:-}" ]] && import -window root "${shot%.png}-failed.png" 2>/dev/null
  exit 1
}

tmp=$(mktemp -d)
trap 'kill -9 ${pid:-} 2>/dev/null; rm -rf "$tmp" "${VUSK_WINDOW_TEST_RUNTIME:-}"' EXIT
export HOME=$tmp/home
mkdir -m 700 "$HOME"
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME BRIMLOW_HOME BRIMLOW_STATE_HOME \
  BRIMLOW_CACHE_HOME BRIMLOW_DEV VUSK_DEPLOYMENT_PROFILE
if command -v gnome-keyring-daemon >/dev/null; then
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
fi
log=$tmp/program.log
# The lawyer already answered whether reports may be sent (nothing is): the one-time question
# line would move every position these modes click at.
mkdir -p "$HOME/.config/vusk" && printf 'v1\n' >"$HOME/.config/vusk/.desktop-privacy-choice-v1"

# Whether `cond` (a command) holds before `limit` seconds have passed, polled.
within() {
  local limit=$1; shift
  local until=$((SECONDS + limit))
  while ((SECONDS < until)); do "$@" && return 0; sleep 0.1; done
  "$@"
}
not() { ! "$@"; }

# Clicks at x y until `shown` (a command) holds, for up to 60 s: on a loaded machine a click can
# land before the page is ready for it. A click is repeated only after 5 s without the result.
click_until() {
  local x=$1 y=$2 what=$3; shift 3
  local until=$((SECONDS + 60))
  while ((SECONDS < until)); do
    focus_window
    click_at "$x" "$y"
    within 5 "$@" && return 0
  done
  fail "timed out waiting: $what"
}

# Polls `cond` (a command) for up to 60 s.
await() {
  local what=$1; shift
  within 60 "$@" || fail "timed out waiting: $what"
}
map_state() { xwininfo -name "$title" 2>/dev/null | sed -n 's/^ *Map State: //p'; }
viewable() { [[ "$(map_state)" == IsViewable ]]; }
unmapped() { [[ "$(map_state)" == IsUnMapped ]]; }
state_file() { find "$HOME" -name desktop-window.json -print -quit; }
has_state() { [[ -n "$(state_file)" ]]; }
runs() { kill -0 "$pid" 2>/dev/null; }
# The window of the program just started ($pid) mapped; a program that ended first fails at once.
window_or_ended() { viewable || ! runs; }
await_window() {
  within 60 window_or_ended || fail "timed out waiting: $1"
  viewable || fail "the program ended before $1"
}

# The fake identity service, its address in VUSK_AUTH_URL; requests in $tmp/identity.log.
start_identity() {
  python3 -B "$(dirname "$0")/fake_identity.py" "$tmp/port" "$tmp/identity.log" &
  identity=$!
  trap 'kill -9 ${pid:-} ${identity:-} ${model:-} 2>/dev/null; rm -rf "$tmp"' EXIT
  await "the fake identity service" test -s "$tmp/port"
  export VUSK_AUTH_URL=http://127.0.0.1:$(cat "$tmp/port")
  touch "$tmp/identity.log"
}
# Focuses the program's window (its id in $win).
focus_window() {
  win=$(xdotool search --name "^VUSKHalvane  $version\$" | head -1)
  [[ -n "$win" ]] || fail "xdotool finds no window"
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
}
# Ends the program and starts it again: the keyring's sign-in is checked again, no new login.
restart_restoring_sign_in() {
  kill -TERM "$pid"
  wait "$pid"
  pid=
  : >"$tmp/identity.log"
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown again"
  await "the restored token checked" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
}
# The form's account field has the focus: type as a person would, then the token is checked.
sign_in_by_form() {
  focus_window
  xdotool type --delay 30 "lawyer"
  xdotool key Tab
  xdotool type --delay 30 "secret"
  xdotool key Return
  await "the login" grep -q '^POST /api/auth/login - {"account": *"lawyer", *"password": *"secret"}' "$tmp/identity.log"
  await "the token check" grep -q '^GET /api/auth/me Bearer tok-window' "$tmp/identity.log"
}

# Clicks the page at (x, y) of the window's inside.
click_at() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
# Clicks the page's element that says $1 (a button's text, a field's label, as the accessibility
# tree names it), scrolled into view; --role and --after narrow it (page_element.py). Waits up
# to 60 s for it to show: the layout of the page is not the check's business.
click_named() {
  local at
  at=$(/usr/bin/python3 -B "$(dirname "$0")/page_element.py" "$@") || fail "the page shows no \"$1\" ($*)"
  xdotool mousemove $at click 1
}
# Brings the page's element that says $1 into view, as click_named finds it, without a click.
show_named() {
  /usr/bin/python3 -B "$(dirname "$0")/page_element.py" "$@" >/dev/null || fail "the page shows no \"$1\" ($*)"
}
# Puts the keyboard in the conversation's composer, at the foot of the window.
composer() {
  focus_window
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" 400 $((HEIGHT - 45)) click 1
  sleep 0.3
}
# Puts text in the focused field as an input method would commit it, whole. xclip keeps serving
# in the background until the next copy takes the clipboard, as a real program does: the page's
# composer asks what the clipboard holds before it takes the text.
paste_text() {
  printf %s "$1" | xclip -selection clipboard
  sleep 0.3
  xdotool key ctrl+v
  sleep 0.5
}
# Sends $1 from the composer at the foot of the conversation, as an input method commits it,
# and waits for it at the fake model.
send_from_composer() {
  composer
  paste_text "$1"
  xdotool key Return
  await "the question at the model" grep -qF "$1" "$tmp/model.log"
}
shoot() { import -window root "${shot%.png}-$1.png" || fail "no screenshot"; echo "screenshot: ${shot%.png}-$1.png"; }
# The mean brightness (0 black, 1 white) of the middle of the window in screenshot $1, away from
# the menu bar, and its spread: the page's light background and its text where it was painted;
# black, or one flat colour, where the view never drew.
page_brightness() {
  local geometry x y w h
  geometry=$(xwininfo -name "$title" 2>/dev/null)
  x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$geometry")
  y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$geometry")
  w=$(sed -n 's/^ *Width: *//p' <<<"$geometry")
  h=$(sed -n 's/^ *Height: *//p' <<<"$geometry")
  [[ -n "$x" && -n "$w" ]] || { echo 0 0; return; }
  convert "$1" -crop "$((w / 2))x$((h / 2))+$((x + w / 4))+$((y + h / 4))" -colorspace gray \
    -format '%[fx:mean] %[fx:standard_deviation]' info:
}
# Fails unless the page is painted in screenshot $1.
check_painted() {
  local seen
  seen=$(page_brightness "$1")
  awk -v m="${seen% *}" -v d="${seen#* }" 'BEGIN { exit !(m > 0.5 && d > 0.01) }' ||
    fail "the page is not painted in $1 under LANG=$LANG (brightness and spread $seen)"
}
# Waits for a GTK dialog titled $1, pastes the path $2 into its location field (screenshot $3)
# and confirms it.
choose_path() {
  await "the chooser \"$1\"" bash -c "xdotool search --name '^$1\$' >/dev/null"
  xdotool windowactivate --sync "$(xdotool search --name "^$1\$" | head -1)" 2>/dev/null
  sleep 0.5
  xdotool key ctrl+l
  sleep 0.3
  paste_text "$2"
  shoot "$3"
  xdotool key Return
}

# The program started and signed in through its form, a case 张三诉李四 made under ~/cases through
# the sidebar's case button and the folder chooser, and its page opened from the tree (ⓘ).
# Imports the picked file $1 through the case page's chooser (screenshot name $2) and waits for
# its record and the end of its transaction. On a loaded machine the first click on the case's
# info button can land before the tree is ready: until the chooser shows, the page is opened
# again and its import clicked again.
import_from_case_page() {
  pick_from_case_page "$1" "$2"
  await "the material parsed" test -f "$case/案件材料/解析结果/$(basename "$1").semantic.json"
  await "the import's transaction removed (none left)" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]"
}
# Picks $1 through the case page's chooser (screenshot name $2), without waiting for the import.
pick_from_case_page() {
  chooser() { xdotool search --name '^选择案件材料$' >/dev/null; }
  local until=$((SECONDS + 60))
  until chooser; do
    ((SECONDS < until)) || fail "the material chooser never opened"
    case_section materials
    click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
    within 3 chooser && break
    click_at "${INFO_X:-202}" "${INFO_Y:-192}"
    sleep 2
  done
  choose_path "选择案件材料" "$1" "$2"
}
# Starts the program again after it ended, its sign-in restored, and opens the case page.
restart_to_case_page() {
  : >"$tmp/identity.log"
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown again"
  await "the restored token checked" grep -q '^GET /api/auth/me Bearer' "$tmp/identity.log"
  sleep 3
  focus_window
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 3
}
# Runs the program ($pid) under gdb from here on: the first call of the function $1 stops it,
# and gdb kills it there; $debugger is gdb's process.
kill_at_first_call() {
  gdb -q -batch -p "$pid" -ex 'set pagination off' \
    -ex 'handle SIGPIPE SIGCHLD SIGUSR1 SIGUSR2 SIG32 SIG33 SIG34 SIG35 nostop noprint pass' \
    -ex "break $1" -ex 'printf "armed\n"' -ex continue -ex 'printf "stopped\n"' -ex 'bt 3' -ex kill \
    >"$tmp/gdb.log" 2>&1 &
  debugger=$!
  trap 'kill -9 ${pid:-} ${identity:-} ${debugger:-} 2>/dev/null; rm -rf "$tmp"' EXIT
  await "gdb attached with its breakpoint" grep -q '^armed' "$tmp/gdb.log"
  if grep -q 'ptrace: Operation not permitted' "$tmp/gdb.log"; then
    echo "skipped: this machine lets no debugger attach"; exit 77
  fi
  grep -q '^Breakpoint 1 at' "$tmp/gdb.log" || fail "gdb set no breakpoint: $(cat "$tmp/gdb.log")"
}
# The fake model on 127.0.0.1 (its requests in $tmp/model.log) as the one provider of the user's
# configuration; the tabs' turns run in the repository's vusk, $1.
start_fake_model() {
  python3 -B "$(dirname "$0")/fake_model.py" "$tmp/model-port" "$tmp/model.log" &
  model=$!
  trap 'kill -9 ${pid:-} ${identity:-} ${model:-} 2>/dev/null; rm -rf "$tmp"' EXIT
  await "the fake model" test -s "$tmp/model-port"
  touch "$tmp/model.log"
  mkdir -p "$HOME/.vusk"
  printf '%s\n' 'default_model = "fake"' '[sandbox]' 'bash = "off"' '[[providers]]' 'name = "fake"' \
    'kind = "openai"' "base_url = \"http://127.0.0.1:$(cat "$tmp/model-port")\"" 'model = "m-fake"' \
    'api_key_env = "FAKE_KEY"' >"$HOME/.vusk/config.toml"
  export FAKE_KEY=sk-window VUSK_BINARY=$1
}
# The fake law database over HTTPS on a free port of 127.0.0.1 with a certificate made for this
# run, both handed to the research build (VUSK_TEST_LAW_PORT, VUSK_TEST_LAW_CA; its requests in
# $tmp/law.log), a case with one contract imported (the chooser's screenshot named $1), its page
# scrolled to the research below the materials.
open_research_section() {
  local certs=$tmp/law-certs
  mkdir -p "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$certs/key.pem" \
    -out "$certs/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null ||
    fail "no test certificate"
  : >"$tmp/law.log"
  python3 -B "$(dirname "$0")/fake_law_database.py" 0 "$certs/cert.pem" "$certs/key.pem" "$tmp/law.log" \
    "$tmp/law.ready" 2>"$tmp/law.err" &
  law=$!
  trap 'kill -9 ${pid:-} ${identity:-} ${law:-} 2>/dev/null; rm -rf "$tmp"' EXIT
  await "the fake law database" bash -c "test -s '$tmp/law.ready' || ! kill -0 $law"
  kill -0 "$law" 2>/dev/null || fail "the fake law database did not start: $(cat "$tmp/law.err")"
  export VUSK_TEST_LAW_PORT=$(sed -n 's/^ready //p' "$tmp/law.ready") VUSK_TEST_LAW_CA=$certs/cert.pem
  mkdir -p "$HOME/picked"
  printf '买卖合同\n第五条 违约责任\n卖方逾期交货的，依照《民法典》第五百七十七条承担违约责任。\n' >"$HOME/picked/买卖合同.txt"
  start_with_case_page
  trap 'kill -9 ${pid:-} ${identity:-} ${law:-} 2>/dev/null; rm -rf "$tmp"' EXIT
  # A material of the case, for the research's case hits.
  import_from_case_page "$HOME/picked/买卖合同.txt" "$1"
  sleep 2
  case_section research
  show_named 法律问题 --role entry
  sleep 1
}
# The program signed in with the fake model (tabs run $1), the window at 1000×700 and the
# header's "定时任务" opened.
open_recurring_tasks() {
  start_fake_model "$1"
  start_signed_in
  sleep 2
  focus_window
  xdotool windowsize "$win" 1000 700
  sleep 1
  # "定时任务" sits in the header (below the window's menu bar), left of 组织, the settings and the sign-out.
  focus_window
  click_at "${RECURRING_X:-780}" "${RECURRING_Y:-48}"
  sleep 2
}
# The program started with the fake identity service and signed in through the form.
start_signed_in() {
  start_identity
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown"
  sleep 2
  sign_in_by_form
}
start_with_case_page() {
  start_signed_in
  sleep 2
  mkdir -p "$HOME/cases"
  click_until "${NEW_CASE_X:-40}" "${NEW_CASE_Y:-110}" "the folder dialog" \
    bash -c "xdotool search --name '^选择案件保存位置\$' >/dev/null"
  choose_path "选择案件保存位置" "$HOME/cases/" folder
  sleep 1
  xdotool key Return  # the folder typed is the one chosen
  await "the case form" bash -c "! xdotool search --name '^选择案件保存位置\$' >/dev/null"
  sleep 1
  local name=${CASE_NAME:-张三诉李四}
  paste_text "$name"
  xdotool key Return
  case=$HOME/cases/$name
  await "the case folder" test -f "$case/案件材料/领域数据/case-profile.json"
  sleep 3
  focus_window
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 2
}

# Shows the case page's section $1 through its navigation (overview, materials, tasks, analysis,
# writing, research, redteam, collaboration, activity: one row each, from the top).
case_section() {
  local rows=(overview materials tasks analysis writing research redteam collaboration activity) i
  for i in "${!rows[@]}"; do [[ ${rows[$i]} == "$1" ]] && break; done
  [[ ${rows[$i]} == "$1" ]] || fail "no case page section $1"
  focus_window
  click_at "${NAV_X:-270}" $((${NAV_Y:-130} + 32 * i))
  sleep 1
}

# Leaves the case page by its 返回会话, at the right of its title row.
leave_case_page() {
  focus_window
  eval "$(xdotool getwindowgeometry --shell "$win")"
  click_at $((WIDTH - 53)) 86
  sleep 1
}
# Types $1 into the composer, sends it, and waits for it at the fake model.
ask() {
  composer
  xdotool type --delay 30 "$1"
  xdotool key Return
  await "\"$1\" at the model" grep -qF "$1" "$tmp/model.log"
}
# The first session file below the home that holds $1.
session_with() { grep -rlF --include='*.jsonl' "$1" "$HOME" | head -1; }
# 会话记录 is the third control before the composer, as the keyboard goes backwards from it;
# 新会话 has the focus once the list opens.
open_sessions() {
  composer
  xdotool key --delay 150 shift+Tab shift+Tab shift+Tab space
  sleep 1.5
}
# Whether the session file $1 holds the fake model's answer.
answered_in() { grep -qF "再决定是否主张调整" "$1" 2>/dev/null; }

# A contract in GB18030, as older Chinese editors save it, to be picked for import.
write_picked_contract() {
  mkdir -p "$HOME/picked"
  printf '借款合同\n甲方：北京某某科技有限公司\n借款金额：人民币 50,000 元\n' | iconv -f UTF-8 -t GB18030 >"$HOME/picked/合同.txt"
}

# A mode of its own file (window_modes/<mode>.sh, or a bench's, VUSK_WINDOW_MODE_FILE) runs with
# everything above defined.
if [[ -n "${VUSK_WINDOW_MODE_FILE:-}" ]]; then
  source "$VUSK_WINDOW_MODE_FILE"
  exit 0
fi
if [[ -f "$(dirname "$0")/window_modes/$mode.sh" ]]; then
  source "$(dirname "$0")/window_modes/$mode.sh"
  exit 0
fi

case $mode in
window)
  # A tabs file as an older version wrote it, readable by others: the start writes it back once,
  # whole, in the program's own form.
  mkdir -p -m 700 "$HOME/.config" "$HOME/.config/vusk"
  tabs=$HOME/.config/vusk/desktop-tabs.json
  printf %s '{"tabs":[{"id":"tab_old","scope":"global","workspaceRoot":"","topicId":"t1","mode":"yolo-plan"}],"activeTab":"tab_old"}' >"$tabs"
  chmod 644 "$tabs"
  "$exe" >"$log" 2>&1 &
  pid=$!
  await "a window titled \"$title\"" bash -c "xwininfo -root -tree | grep -qF '\"$title\"'"
  await "the tabs file written back" grep -qF '"mode": "plan-yolo"' "$tabs"
  grep -qF yolo-plan "$tabs" && fail "the old spelling stayed: $(cat "$tabs")"
  grep -qF '"activeTab": "tab_old"' "$tabs" || fail "the saved active tab was lost: $(cat "$tabs")"
  [[ $(stat -c %a "$tabs") == 600 ]] || fail "the tabs file is mode $(stat -c %a "$tabs")"
  await_window "the window shown"
  # The page asks Version and Platform as it loads; give it a moment to draw the answers. The
  # Settings shortcut sends a window event, which the page shows too.
  sleep 2
  "$xwindow" ctrl comma "$title" || fail "no window for the Settings shortcut"
  sleep 1
  import -window root "$shot" || fail "no screenshot"
  echo "screenshot of the window: $shot"
  check_painted "$shot"

  # Closing hides the window; the program stays, with its state written. No tray shows it here:
  # the first close of the run says so and how to quit, and its default is to run on.
  "$xwindow" close "$title" || fail "no window to close"
  close_notice() { xdotool search --onlyvisible --name '^关闭窗口$' 2>/dev/null | head -1; }
  await "the close notice" bash -c "xdotool search --onlyvisible --name '^关闭窗口\$' >/dev/null"
  shoot close-notice
  notice=$(close_notice)
  xdotool windowfocus --sync "$notice" key Return
  await "the window hidden" unmapped
  runs || fail "closing the window ended the program"
  await "desktop-window.json after hiding" has_state

  # A second launch ends at once and brings the first window back.
  timeout 60 "$exe" >"$tmp/second.log" 2>&1
  rc=$?
  [[ $rc == 0 ]] || { cat "$tmp/second.log"; fail "second launch exited $rc"; }
  await "the window shown by the second launch" viewable
  [[ $(xwininfo -root -tree | grep -cF "\"$title\"") == 1 ]] || fail "more than one window"
  # Shown again, the page is painted again.
  sleep 2
  shoot shown-again
  check_painted "${shot%.png}-shown-again.png"

  # SIGTERM while hidden runs the shutdown order, which saves the window state.
  "$xwindow" close "$title" || fail "no window to close"
  await "the window hidden again" unmapped
  rm -f "$(state_file)"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  [[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
  pid=
  has_state || fail "no desktop-window.json after SIGTERM"
  grep -qE '^\{"width":[0-9]+,"height":[0-9]+,"x":-?[0-9]+,"y":-?[0-9]+,"maximised":(true|false)\}$' "$(state_file)" ||
    fail "desktop-window.json: $(cat "$(state_file)")"
  # The Quit shortcut ends the program even though closing only hides the window.
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown again"
  sleep 1
  "$xwindow" ctrl q "$title" || fail "no window for the Quit shortcut"
  within 60 not runs || fail "Control+Q did not quit"
  wait "$pid"
  rc=$?
  pid=
  [[ $rc == 0 ]] || fail "exit status $rc after Control+Q"
  # Nobody signed in: the program worked in a private folder of no account.
  [[ "$(stat -c %a "$HOME/.config/vusk/accounts")" == 700 ]] || fail "no private folder of the accounts"
  ;;
signin)
  command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
  start_identity
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown"
  sleep 2
  import -window root "${shot%.png}-signin.png" || fail "no screenshot"
  check_painted "${shot%.png}-signin.png"
  sign_in_by_form
  sleep 2
  import -window root "${shot%.png}-signed-in.png" || fail "no screenshot"
  # The account's collaboration page as the program answers it for an account with nothing stored.
  focus_window
  xdotool windowsize "$win" 1000 700
  sleep 1
  click_at "${COLLAB_X:-130}" "${COLLAB_Y:-239}"
  sleep 1
  shoot collaboration
  restart_restoring_sign_in
  sleep 2
  import -window root "${shot%.png}-restored.png" || fail "no screenshot"
  grep -q '/api/auth/login' "$tmp/identity.log" && fail "a login although the sign-in was stored"
  echo "screenshots: ${shot%.png}-signin.png ${shot%.png}-signed-in.png ${shot%.png}-restored.png"
  ;;
chat)
  # A conversation in the real window: the stored sign-in restored, the page's composer typed
  # into, the fake model's streamed answer shown; then the same window made small.
  for tool in xdotool xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  vusk=${6:?the vusk program}
  start_fake_model "$vusk"
  start_signed_in
  restart_restoring_sign_in
  sleep 3
  import -window root "${shot%.png}-tree.png" || fail "no screenshot"
  focus_window
  # The composer sits at the foot of the conversation, right of the tree.
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" 400 $((HEIGHT - 45)) click 1
  # Keys for the Latin part; the Chinese part arrives as an input method commits it, whole (typed
  # key by key through remapped keycodes, X drops repeated characters now and then).
  message="Clause 12 请审阅《北京某某科技有限公司与上海某某房地产开发有限公司房屋租赁合同》第十二条"
  xdotool type --delay 30 "Clause 12 "
  printf %s "${message#Clause 12 }" | xclip -selection clipboard
  xdotool key ctrl+v
  sleep 0.5
  import -window root "${shot%.png}-typed.png" || fail "no screenshot"
  xdotool key Return
  await "the typed text at the model" grep -qF "$message" "$tmp/model.log"
  # The answer streams for about two seconds: once while it grows, once when it is whole.
  sleep 1
  import -window root "${shot%.png}-streaming.png" || fail "no screenshot"
  answered() { grep -rqF --include='*.jsonl' "再决定是否主张调整" "$HOME"; }
  await "the whole answer saved" answered
  sleep 1
  import -window root "${shot%.png}-answered.png" || fail "no screenshot"
  # "导出 Word" under the answer, found by what it says; the GTK save dialog is typed into (a
  # whole path, no extension: the program adds it).
  click_named "导出 Word" --role "push button"
  saving() { xdotool search --name '导出专业法律文书' >/dev/null 2>&1; }
  await "the save dialog" saving
  sleep 1
  import -window root "${shot%.png}-save-dialog.png" || fail "no screenshot"
  mkdir -p "$tmp/exports"
  xdotool key ctrl+a
  xdotool type --delay 30 "$tmp/exports/answer"
  xdotool key Return
  await "the exported answer" test -s "$tmp/exports/answer.docx"
  [[ "$(stat -c %a "$tmp/exports/answer.docx")" == 600 ]] || fail "the exported file is not 0600"
  unzip -p "$tmp/exports/answer.docx" word/document.xml | grep -qF "再决定是否主张调整" ||
    fail "the exported document lacks the answer"
  sleep 1
  import -window root "${shot%.png}-exported.png" || fail "no screenshot"
  xdotool windowsize "$win" 560 420
  sleep 2
  import -window root "${shot%.png}-small.png" || fail "no screenshot"
  # Killed with -9 in the middle of an answer, the program leaves no child serving: the tab's
  # vusk serve sees its standard input end, ends the turn, saves it and exits.
  child=$(pgrep -P "$pid" -f 'serve --addr' | head -1)
  [[ -n "$child" ]] || fail "no serve child of the program"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" 400 $((HEIGHT - 30)) click 1
  xdotool type --delay 30 "Please answer slowly"
  xdotool key Return
  await "the second message at the model" grep -qF "Please answer slowly" "$tmp/model.log"
  sleep 1
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  pid=
  serving() { [[ -e /proc/$child ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$child/stat" 2>/dev/null; }
  within 30 not serving || { kill -9 "$child"; fail "the serve child outlived the killed program"; }
  session=$(grep -rlF --include='*.jsonl' "Please answer slowly" "$HOME" | head -1)
  [[ -n "$session" ]] || fail "the interrupted turn was not saved"
  python3 -c 'import json, sys; [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]' "$session" ||
    fail "a line of $session does not parse"
  echo "screenshots: ${shot%.png}-{tree,typed,streaming,answered,save-dialog,exported,small}.png"
  ;;
settings)
  command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
  vusk=${6:?the vusk program}
  mkdir -p "$HOME/.vusk"
  config=$HOME/.vusk/config.toml
  printf '%s\n' '# 律所的设置' 'default_model = "fake"' '[sandbox]' 'bash = "off"' '[[providers]]' 'name = "fake"' \
    'kind = "openai"' 'base_url = "http://127.0.0.1:9/v1"' 'model = "m-fake"' 'api_key_env = "FAKE_KEY"' >"$config"
  export VUSK_BINARY=$vusk
  start_signed_in
  sleep 2
  focus_window
  "$xwindow" ctrl comma "$title" || fail "no window for the Settings shortcut"
  sleep 2
  shoot settings
  # The page puts the keyboard on its close button; the permission choice is the seventeenth
  # stop after it (the provider's key field and buttons with its model list's, the official
  # provider's, the model and agent fields). The arrow key moves it on, one mode at a time, each
  # saved at once; the page keeps the keyboard on the choice when it shows the stored settings
  # again.
  focus_window
  for _ in $(seq 17); do xdotool key Tab; sleep 0.1; done
  holds() { grep -qE "^mode = \"$1\"" "$config"; }
  xdotool key Down
  within 30 holds allow || { shoot settings-unsaved; fail "config.toml does not hold the allow mode: $(cat "$config")"; }
  sleep 1
  xdotool key Down
  within 30 holds deny || { shoot settings-unsaved; fail "config.toml does not hold the deny mode: $(cat "$config")"; }
  sleep 1
  shoot settings-denied
  grep -qF '# 律所的设置' "$config" || fail "the file's own comment was lost"
  grep -qF 'name = "fake"' "$config" || fail "the provider was lost"
  # A mis-edit by hand: opened again, the page says which line is wrong, never the defaults.
  echo '[permissions' >>"$config"
  broken=$(wc -l <"$config")
  focus_window
  "$xwindow" ctrl comma "$title" || fail "no window for the Settings shortcut"
  show_named "配置文件第 $broken 行有误，以下设置未能读取" --text
  sleep 1
  shoot settings-broken
  ;;
cases)
  for tool in xdotool xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  export TZ=Asia/Shanghai  # a lawyer in China: the page shows local times
  parent=$HOME/cases
  mkdir -p "$parent"
  start_signed_in
  sleep 2
  focus_window
  xdotool windowsize "$win" 1000 700
  sleep 1
  names=(张三诉李四借款合同纠纷 王五劳动争议 北京某某科技有限公司股权转让纠纷 赵六离婚财产分割 孙七交通事故责任
    周八房屋租赁合同纠纷 吴九商标侵权 郑十建设工程施工合同纠纷)
  dialog_shown() { xdotool search --name '^选择案件保存位置$' >/dev/null 2>&1; }
  for name in "${names[@]}"; do
    click_until "${NEW_CASE_X:-40}" "${NEW_CASE_Y:-112}" "the folder dialog" dialog_shown
    sleep 0.5
    xdotool key ctrl+l
    xdotool type --delay 20 "$parent/"
    xdotool key Return
    sleep 0.5
    xdotool key Return
    for _ in $(seq 100); do dialog_shown || break; sleep 0.1; done
    dialog_shown && fail "the folder dialog stayed"
    sleep 1
    paste_text "$name"
    xdotool key Return
    await "the case $name" test -f "$parent/$name/案件材料/领域数据/case-profile.json"
    sleep 1
  done
  sleep 2
  shoot tabs
  # A hostile rename of the first case's main conversation in the tree: a right-to-left override
  # and 5,000 characters, pasted into the rename form.
  xdotool mousemove --window "$win" 100 221
  sleep 0.5
  click_at 199 221
  sleep 0.5
  xdotool key ctrl+a
  hostile=$'\u202e'反转文字abc$(printf '案%.0s' $(seq 5000))
  paste_text "$hostile"
  xdotool key Return
  titles=$parent/${names[0]}/.vusk/desktop-topic-titles.json
  await "the renamed title stored" grep -qF 反转文字abc "$titles"
  python3 - "$titles" <<'PY' || fail "the stored title: $(head -c 300 "$titles")"
import json, sys
titles = json.load(open(sys.argv[1], encoding="utf-8"))
title = next(t for t in titles.values() if "反转文字abc" in t)
assert "\u202e" not in title and len(title) <= 200 and title.endswith("…"), title
PY
  xdotool mousemove --window "$win" 600 400
  sleep 1
  shoot hostile-rename
  # The case page of that case, with a task added and moved on: its timeline in local time.
  click_at 201 195
  sleep 2
  case_section tasks
  tasks=$parent/${names[0]}/案件材料/领域数据/case-tasks.json
  for task in 起草起诉状 整理证据目录; do
    click_at "${TASK_TITLE_X:-760}" "${TASK_TITLE_Y:-208}"
    paste_text "$task"
    xdotool key Return
    await "the task $task" grep -qF "$task" "$tasks"
    sleep 1
  done
  # The first task moved on through its status list, as a person picks it.
  click_named 任务状态 --role "combo box"
  sleep 0.7
  xdotool key Down Return
  await "the task in progress" grep -qF in_progress "$tasks"
  sleep 1
  case_section activity
  shoot case
  # The web view's own menu speaks Chinese too.
  xdotool key Escape
  sleep 0.5
  xdotool mousemove --window "$win" 600 650 click 3
  sleep 1
  shoot context-menu
  xdotool key Escape
  # Only the program's own folder: ~/.config is often made first by another program of the
  # session (dconf, activated by GTK), with that program's mode.
  for dir in "$HOME/.config/vusk"; do
    [[ $(stat -c %a "$dir") == 700 ]] || fail "$dir is mode $(stat -c %a "$dir")"
  done
  ;;
registry)
  command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
  mkdir -p -m 700 "$HOME/.config" "$HOME/.config/vusk"
  registry=$HOME/.config/vusk/desktop-projects.json
  mkfifo "$registry"
  start_signed_in
  tabs=$HOME/.config/vusk/desktop-tabs.json
  # The topic ids of the global tabs; with an argument, whether there are that many.
  global_topics() {
    python3 - "$tabs" "$@" <<'PY'
import json, sys
try:
    tabs = json.load(open(sys.argv[1], encoding="utf-8")).get("tabs") or []
except (OSError, ValueError):
    sys.exit(1)
ids = [t["topicId"] for t in tabs if t.get("scope") == "global" and t.get("topicId")]
if len(sys.argv) > 2:
    sys.exit(0 if len(ids) == int(sys.argv[2]) else 1)
print("\n".join(ids))
PY
  }
  # The sign-in's blank conversation is kept although the registry cannot take it.
  await "a kept global conversation" global_topics 1
  sleep 2
  # The global folder's "+", below as many notice lines as the page shows (31 px each; the
  # white tab strip follows the last): one may say the keyring did not keep the sign-in.
  new_global() {
    local lines=0
    while [[ $(import -window root -crop "1x1+1170+$((122 + 31 * lines))" txt:- | tail -1) != *'#FFFFFF'* ]] &&
      ((lines < 3)); do
      lines=$((lines + 1))
    done
    click_at 222 $((324 + 31 * lines))
  }
  # A new one from there: opened, and the lawyer told it is kept.
  focus_window
  new_global
  await "a second kept global conversation" global_topics 2
  sleep 1
  xdotool mousemove --window "$win" 600 650
  shoot registry
  [[ -p $registry ]] || fail "the damaged registry was replaced"
  # The damaged file moved away: the next new conversation enters every kept one, once, under
  # the one account.
  mv "$registry" "$tmp/damaged-registry"
  new_global
  await "a third global conversation" global_topics 3
  registered() {
    [[ -f $registry && ! -p $registry ]] || return 1
    python3 - "$registry" <(global_topics) <<'PY'
import json, sys
accounts = json.load(open(sys.argv[1], encoding="utf-8")).get("globalAccounts") or {}
opened = [line.strip() for line in open(sys.argv[2]) if line.strip()]
assert len(accounts) == 1, accounts
topics = next(iter(accounts.values())).get("topics") or []
assert len(topics) == len(set(topics)) == 3 and set(opened) == set(topics), (topics, opened)
PY
  }
  await "the kept conversations registered" registered
  sleep 1
  shoot registry-repaired
  ;;
twobuses)
  command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown"
  dbus-run-session -- "$exe" >"$tmp/out" 2>"$tmp/err" &
  second=$!
  refused() { grep -qF "另一个 VUSKHalvane 窗口正在使用本机的案件和会话数据" "$tmp/err"; }
  await "the second program's refusal" refused
  await "the refusal's dialog" bash -c "xwininfo -root -tree | grep -qF '\"VUSKHalvane\"'"
  sleep 1
  import -window root "${shot%.png}-refused.png" || fail "no screenshot"
  # Its one button, at the foot of the dialog, as a person clicks it.
  dialog=$(xdotool search --onlyvisible --name '^VUSKHalvane$' | head -1)
  [[ -n "$dialog" ]] || fail "xdotool finds no dialog"
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  xdotool mousemove --window "$dialog" $((WIDTH / 2)) $((HEIGHT - 16)) click 1
  for _ in $(seq 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$second" 2>/dev/null && { kill -9 "$second"; fail "the refused program did not end"; }
  wait "$second"
  rc=$?
  [[ $rc == 1 ]] || fail "the second program exited $rc: $(cat "$tmp/err")"
  runs || fail "the first program ended"
  [[ $(xwininfo -root -tree | grep -cF "\"$title\"") == 1 ]] || fail "a second main window"
  echo "screenshot: ${shot%.png}-refused.png"
  ;;
materials)
  for tool in xdotool xclip iconv soffice convert tesseract; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  write_picked_contract
  start_with_case_page
  shoot case-page
  focus_window
  case_section materials
  click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
  sleep 1
  choose_path "选择案件材料" "$HOME/picked/合同.txt" chooser
  await "the raw copy" test -f "$case/案件材料/原始材料/合同.txt"
  await "the semantic record" test -f "$case/案件材料/解析结果/合同.txt.semantic.json"
  [[ "$(stat -c %a "$case/案件材料/原始材料/合同.txt")" == 600 ]] || fail "raw copy mode"
  cmp -s "$HOME/picked/合同.txt" "$case/案件材料/原始材料/合同.txt" || fail "raw copy differs"
  grep -qF '北京某某科技有限公司' "$case/案件材料/解析结果/合同.txt.md" || fail "the Markdown copy was not decoded"
  # The transaction folder goes after the records are published: wait for the import to end.
  await "the import's transaction removed (none left)" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]"
  sleep 2
  shoot imported
  # A DOCX that LibreOffice writes (ASCII names for it), with a header and a footnote.
  cp "$(dirname "$0")/../docx/testdata/header_footnote.fodt" "$HOME/picked/complaint.fodt"
  (cd "$HOME/picked" && soffice -env:UserInstallation="file://$tmp/lo" --headless --convert-to docx complaint.fodt >/dev/null 2>&1)
  [[ -f "$HOME/picked/complaint.docx" ]] || fail "LibreOffice wrote no DOCX"
  mv "$HOME/picked/complaint.docx" "$HOME/picked/起诉状.docx"
  focus_window
  case_section materials
  click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
  sleep 1
  choose_path "选择案件材料" "$HOME/picked/起诉状.docx" chooser-docx
  await "the DOCX's semantic record" test -f "$case/案件材料/解析结果/起诉状.docx.semantic.json"
  for text in 原告：张三，被告：李四。 北京市朝阳区人民法院 身份证号已隐去; do
    grep -qF "$text" "$case/案件材料/解析结果/起诉状.docx.md" || fail "the DOCX's Markdown lacks $text"
  done
  sleep 2
  shoot imported-docx
  # A scanned page (a 300 dpi render of a Chinese paragraph) read by Debian's engine, with no
  # OCR runtime installed.
  convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 12 -size 2080x \
    caption:'第一条 借款金额为人民币伍万元整，借款人应当按照约定的用途使用借款。' \
    -bordercolor white -border 200x300 -type Grayscale "$HOME/picked/扫描件.png" || fail "ImageMagick made no scan"
  focus_window
  case_section materials
  click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
  sleep 1
  choose_path "选择案件材料" "$HOME/picked/扫描件.png" chooser-scan
  await "the scan's semantic record" test -f "$case/案件材料/解析结果/扫描件.png.semantic.json"
  report=$case/案件材料/解析结果/扫描件.png.processing.json
  grep -qF '"engine": "halvane:tesseract"' "$report" || fail "the scan was not read by tesseract: $(cat "$report")"
  grep -qF '图片 OCR 结果建议人工复核' "$report" || fail "the scan's report lacks the review warning"
  grep -qF '伍万元整' "$case/案件材料/解析结果/扫描件.png.md" || fail "the scan's Markdown lacks its text"
  [[ ! -e "$HOME/.vusk/material-ocr/.runtime-ready" ]] || fail "a ready marker appeared without an install"
  sleep 2
  shoot imported-scan
  ;;
ocr)
  # The case page's OCR card: 安装 builds the runtime on Debian's engine; the program is stopped
  # the moment the install's warm-up has ended and killed, so no marker is written; started
  # again, its start-up recovery runs the self-tests and writes the marker, and the card says so.
  for tool in xdotool xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  start_with_case_page
  case_section materials
  shoot ocr-card
  runtime=$HOME/.vusk/material-ocr
  focus_window
  # The card's optional 安装专用识别环境（可选）, after the words that Debian's engine reads scans.
  click_at "${OCR_INSTALL_X:-1061}" "${OCR_INSTALL_Y:-188}"
  # Looked for without a pause between looks: the warm-up lasts well under a second.
  warm= until=$((SECONDS + 120))
  while [[ -z "$warm" ]]; do
    ((SECONDS < until)) || fail "timed out waiting: the install's warm-up"
    warm=$(pgrep -f "^$runtime/.venv/bin/python $runtime/ocr_agent.py warmup\$" | head -1)
  done
  kill -STOP "$pid"
  # The stopped program cannot reap its child: the warm-up is over once it is a zombie.
  zombie() { [[ "$(sed 's/.*) //' "/proc/$warm/stat" 2>/dev/null | cut -c1)" == Z ]]; }
  within 120 zombie || fail "timed out waiting: the warm-up's end"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  pid=
  [[ -f "$runtime/.venv/bin/python" && ! -L "$runtime/.venv/bin/python" ]] || fail "no private interpreter copy"
  [[ ! -e "$runtime/.runtime-ready" ]] || fail "a marker was written before the kill"
  : >"$tmp/identity.log"
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the window shown again"
  within 120 test -f "$runtime/.runtime-ready" || fail "timed out waiting: the marker from the start-up recovery"
  ! grep -q 'interrupted install recovery skipped' "$log" || fail "the recovery failed: $(grep recovery "$log")"
  await "the restored token checked" grep -q '^GET /api/auth/me Bearer' "$tmp/identity.log"
  sleep 3
  focus_window
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 3
  case_section materials
  shoot ocr-ready
  ;;
killed)
  # An import killed the moment its journal holds every row published, before the transaction
  # is cleared: the program runs under gdb, stopped at the transaction's clean-up and killed
  # there; started again, the case page's banner offers 完成导入 and its click lists the
  # material completed.
  for tool in xdotool xclip iconv gdb; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  write_picked_contract
  start_with_case_page
  staging=$case/案件材料/.import-staging
  # The program under gdb from here on: the first clean-up of an import transaction stops it.
  kill_at_first_call vusk::desktop::finishCaseMaterialImportTransactionStore
  sleep 1
  focus_window
  case_section materials
  click_at "${IMPORT_X:-425}" "${IMPORT_Y:-137}"
  sleep 1
  choose_path "选择案件材料" "$HOME/picked/合同.txt" chooser
  within 120 not runs || fail "the program was never stopped: $(cat "$tmp/gdb.log")"
  wait "$debugger"
  wait "$pid" 2>/dev/null
  pid=
  grep -q 'Breakpoint 1, .*finishCaseMaterialImportTransactionStore' "$tmp/gdb.log" ||
    fail "killed elsewhere: $(cat "$tmp/gdb.log")"
  grep -q 'importOne\|Extracted' "$tmp/gdb.log" || fail "not the import's clean-up: $(cat "$tmp/gdb.log")"
  journal=$(find "$staging" -mindepth 2 -maxdepth 2 -name journal.json -print -quit)
  [[ -n "$journal" ]] || fail "no transaction left in the staging folder"
  python3 - "$journal" <<'PY' || fail "the journal does not hold every row published: $(cat "$journal")"
import json, sys
rows = json.load(open(sys.argv[1]))["artifacts"]
sys.exit(0 if rows and all(r["published"] for r in rows) else 1)
PY
  restart_to_case_page
  case_section materials
  shoot banner
  focus_window
  # The banner's 完成导入, after the leftover's name and the evidence message.
  click_at "${FINALIZE_X:-812}" "${FINALIZE_Y:-169}"
  await "the transaction finalized" bash -c "[[ -z \"\$(ls -A '$staging')\" ]]"
  receipt=$(find "$case/案件材料" -path '*/.import-recovery/*.json' -print -quit)
  [[ -n "$receipt" ]] && grep -q '"finalized"' "$receipt" || fail "no finalize receipt"
  cmp -s "$HOME/picked/合同.txt" "$case/案件材料/原始材料/合同.txt" || fail "raw copy differs"
  grep -qF '北京某某科技有限公司' "$case/案件材料/解析结果/合同.txt.md" || fail "the Markdown copy is not whole"
  sleep 2
  shoot finalized
  ;;
profile)
  root=$tmp/profile
  mkdir -p "$root"
  chmod 0750 "$root"
  VUSK_DEPLOYMENT_PROFILE=$root "$exe" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [[ $rc == 1 ]] || fail "exit status $rc"
  [[ "$(cat "$tmp/err")" == PROFILE_STARTUP_DENIED ]] || fail "stderr: $(cat "$tmp/err")"
  [[ ! -s "$tmp/out" ]] || fail "stdout: $(cat "$tmp/out")"
  [[ ! -e "$root/.profile-lock" ]] || fail "a lease was left in the refused root"
  ;;
lease)
  commit=0123456789abcdef0123456789abcdef01234567
  root=$(realpath "$tmp")/profile
  mkdir -m 700 "$root"
  for sub in backups rescues cache data data/config data/desktop data/state data/cases; do mkdir -m 700 "$root/$sub"; done
  install -m 600 /dev/null "$root/data/config/config.toml"
  install -m 600 /dev/null "$root/data/state/.env"
  digest=$(printf %s "$root" | sha256sum | cut -d' ' -f1)
  printf '{"schema":1,"id":"0123456789abcdef0123456789abcdef","rootSha256":"%s","sourceCommit":"%s","manifestSha256":"%s","authUrl":"https://auth.example"}' \
    "$digest" "$commit" "$(printf 'a%.0s' $(seq 64))" >"$root/.vusk-deployment-profile.json"
  chmod 600 "$root/.vusk-deployment-profile.json"
  export VUSK_DEPLOYMENT_PROFILE=$root
  "$exe" >"$log" 2>&1 &
  pid=$!
  await "a window titled \"$title\"" bash -c "xwininfo -root -tree | grep -qF '\"$title\"'"
  [[ -f "$root/.profile-lock/owner.json" ]] || fail "no owner record while running"
  timeout 60 "$exe" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [[ $rc == 1 && "$(cat "$tmp/err")" == PROFILE_STARTUP_DENIED ]] || fail "second start: status $rc, $(cat "$tmp/err")"
  [[ -f "$root/.profile-lock/owner.json" ]] || fail "the refused start took the lease away"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  pid=
  [[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
  [[ ! -e "$root/.profile-lock" ]] || fail "the lease outlived the program"
  [[ -d "$root/data/desktop/accounts" ]] || fail "the accounts' folder is not in the profile"
  ;;
templates)
  # A template of the lawyer's own imported through the case page and the system's chooser: the
  # pair it leaves in the case, and its preparation as the page shows it.
  for tool in xdotool xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  mkdir -p "$HOME/picked"
  printf '民事起诉状\n原告：{{原告}}\n被告：{{被告}}\n送达地址：{{地址}}\n' >"$HOME/picked/起诉状模板.md"
  start_with_case_page
  # The case's templates are part of its writing.
  case_section writing
  shoot templates-section
  click_at "${TEMPLATE_IMPORT_X:-537}" "${TEMPLATE_IMPORT_Y:-540}"
  sleep 1
  choose_path "导入文书模板" "$HOME/picked/起诉状模板.md" template-chooser
  await "the template's record" bash -c "[[ \$(find '$case/案件材料/文书模板' -name 'user-*.template.json' | wc -l) == 1 ]]"
  record=$(find "$case/案件材料/文书模板" -name 'user-*.template.json')
  source=${record%.template.json}.source.md
  cmp -s "$HOME/picked/起诉状模板.md" "$source" || fail "the kept source differs from the picked file"
  [[ $(stat -c %a "$record") == 600 && $(stat -c %a "$source") == 600 ]] || fail "the pair is not private"
  grep -qF '"name": "起诉状模板"' "$record" || fail "the record lacks the name: $(cat "$record")"
  sleep 1
  shoot template-imported
  # Prepared for a draft as the page shows it (read from its screenshot).
  # The writing panel offers it among the document templates.
  shoot template-offered
  ;;
research)
  # (VUSK_DESKTOP built with the law database at a fake on 127.0.0.1) a question typed into the
  # case page's research reaches the fake, and the page shows the verified law with its outline.
  for tool in xdotool xclip openssl; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  open_research_section research-chooser
  shoot research-section
  click_named 法律问题 --role entry
  sleep 0.5
  paste_text "请帮我查询《民法典》第五百七十七条"
  sleep 0.5
  shoot research-typed
  xdotool key Tab Return  # from the question to 检索, as the keyboard goes
  await "the question at the fake" grep -q '^POST /law-search/search/list .*民法典' "$tmp/law.log"
  await "a detail asked for" grep -q '^GET /law-search/search/flfgDetails' "$tmp/law.log"
  sleep 3
  shoot research-results
  # Below the law: the case's own hit with its heading and snippet.
  xdotool mousemove --window "$win" 500 400
  for _ in $(seq 4); do xdotool click 5; done
  sleep 1
  shoot research-case-hits
  ;;
redaction)
  for tool in xdotool xclip sha256sum python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  start_with_case_page
  case_section materials
  shoot redaction-section
  # A parsed material as an import leaves it (the section's first listing made the folder);
  # the switch's change lists the materials again.
  parsed=$case/案件材料/解析结果
  await "the parsed folder" test -d "$parsed"
  printf '身份证号：110101199003071234，电话13800138000，原告：张三\n案号：（2023）京01民初123号\n' >"$parsed/起诉状.md"
  click_at "${SWITCH_X:-393}" "${SWITCH_Y:-375}"
  settings=$case/案件材料/.redaction-settings.json
  await "the switch stored" grep -qF '"revision": 1' "$settings"
  grep -qF '"enabled": true' "$settings" || fail "the switch is stored off: $(cat "$settings")"
  sleep 1
  shoot redaction-listed
  click_at "${PREVIEW_X:-592}" "${PREVIEW_Y:-454}"
  sleep 2
  shoot redaction-preview
  # The findings in text order (id, phone, name, case number); the name's box unchecked by a
  # click, the case number's left as offered.
  click_at "${NAME_BOX_X:-393}" "${NAME_BOX_Y:-568}"
  sleep 0.5
  shoot redaction-unchecked
  click_at "${APPLY_X:-410}" "${APPLY_Y:-682}"
  copies=$case/案件材料/脱敏副本
  await "the published pair" test -f "$copies/起诉状.redacted.redaction.json"
  copy=$copies/起诉状.redacted.md report=$copies/起诉状.redacted.redaction.json
  python3 - "$copy" "$report" <<'PY' || fail "the pair on disk: $(cat "$report")"
import hashlib, json, sys
copy, report = open(sys.argv[1], "rb").read(), json.load(open(sys.argv[2], encoding="utf-8"))
text = copy.decode("utf-8")
assert report["outputSha256"] == hashlib.sha256(copy).hexdigest(), "outputSha256"
assert "138****8000" in text and "13800138000" not in text and "110101199003071234" not in text, text
assert "张三" in text and "（2023）京01民初123号" in text, text
assert [f["type"] for f in report["unselectedFindings"]] == ["person_name", "case_number"], report
assert report["appliedCount"] + len(report["unselectedFindings"]) == report["detectedCount"], report
PY
  [[ "$(sha256sum "$copy" | cut -d' ' -f1)" == "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["outputSha256"])' "$report")" ]] \
    || fail "sha256sum differs from the audit"
  sleep 1
  shoot redaction-applied
  ;;
schedule)
  # A deadline typed into the case page's form: stored with its zone and shown in the case and in
  # the calendar over all cases (screenshots of each).
  for tool in xdotool xclip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  export TZ=Asia/Shanghai  # a lawyer in China: the page shows and sends local times
  start_with_case_page
  case_section tasks
  shoot schedule-section
  # The fields found by their names, wherever the sections above them put them.
  click_named 期限名称 --role entry
  paste_text "举证期限届满"
  click_named 到期时间 --role entry
  paste_text "2027-02-01 09:30"
  sleep 0.5
  shoot schedule-typed
  click_named 添加期限 --role "push button"
  store=$case/案件材料/领域数据/legal-workflow.json
  await "the deadline stored" grep -qF 举证期限届满 "$store"
  python3 - "$store" <<'PY' || fail "the stored deadline: $(head -c 600 "$store")"
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
(d,) = doc["tables"]["deadlines"].values()
assert d["title"] == "举证期限届满" and d["timeZone"] == "Asia/Shanghai", d
assert d["dueAt"] == "2027-02-01T01:30:00Z", d["dueAt"]
assert d["reminderMinutes"] == [60, 1440], d
PY
  [[ $(stat -c %a "$store") == 600 ]] || fail "the schedule store is mode $(stat -c %a "$store")"
  sleep 1
  shoot schedule-saved
  # Back to the conversation, then the sidebar's calendar.
  leave_case_page
  sleep 1
  click_at "${CALENDAR_X:-40}" "${CALENDAR_Y:-261}"
  sleep 2
  shoot calendar
  ;;
*) fail "unknown mode $mode" ;;
esac
echo ok
