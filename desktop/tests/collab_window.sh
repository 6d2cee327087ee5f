# Shared by the collaboration window modes (window_modes/collab*.sh source it): the fake collaboration
# service, and the two lawyers' programs, each in a home, on a session bus and with a keyring of
# its own, on the one display.
for tool in xdotool xclip curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
title_re="^VUSKHalvane  $version\$"

cleanup_collab() {
  local status=$?
  if ((status != 0)) && [[ -s "$tmp/identity.log" ]]; then
    echo "--- the service's last requests"
    tail -n 25 "$tmp/identity.log" | cut -c1-300
  fi
  kill -9 ${pid:-} ${collab:-} 2>/dev/null
  [[ -n "${bgroup:-}" ]] && kill -9 -- "-$bgroup" 2>/dev/null
  [[ -n "${b2group:-}" ]] && kill -9 -- "-$b2group" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup_collab EXIT

# The fake service on 127.0.0.1 (its requests in $tmp/identity.log, its state in
# $tmp/collab-state.json); started again on the same port when $1 gives it.
start_collab_service() {
  rm -f "$tmp/port"
  FAKE_COLLAB_PORT=${1:-0} python3 -B "$(dirname "$0")/fake_collaboration.py" "$tmp/port" "$tmp/identity.log" \
    "$tmp/collab-state.json" 2>>"$tmp/collab.err" &
  collab=$!
  await "the fake collaboration service" bash -c "test -s '$tmp/port' || ! kill -0 $collab"
  kill -0 "$collab" 2>/dev/null || fail "the fake service did not start: $(cat "$tmp/collab.err")"
  export VUSK_AUTH_URL=http://127.0.0.1:$(cat "$tmp/port")
  touch "$tmp/identity.log"
}
stop_collab_service() {
  kill -9 "$collab" 2>/dev/null
  wait "$collab" 2>/dev/null
  collab=
}
# Steers the fake: a fault, a notification, a comment of the other lawyer (see fake_collaboration.py).
steer() { curl -sf -X POST "$VUSK_AUTH_URL/__$1" -d "$2" >/dev/null || fail "the fake refused /__$1"; }

windows() { xdotool search --name "$title_re" 2>/dev/null; }
# With two windows of one title, the harness's helpers act on the window last focused ($win).
# Raises and focuses a lawyer's window (the display has no window manager: both windows lie at
# the same place, the one raised on top); its id in $win for click_at.
focus_window() {
  xdotool windowraise "$win"
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  sleep 0.3
}
focus_a() { win=$wina; focus_window; }
focus_b() { win=$winb; focus_window; }

# Types the account and password into the focused window's sign-in form.
sign_in_as() {
  xdotool type --delay 30 "$1"
  xdotool key Tab
  xdotool type --delay 30 "$2"
  xdotool key Return
  await "the login of $1" grep -q "^POST /api/auth/login - {\"account\": *\"$1\"" "$tmp/identity.log"
  await "the token check of $1" grep -q "^GET /api/auth/me Bearer $3" "$tmp/identity.log"
}

# A case $1 made through the focused window's case button and folder chooser under $2/cases;
# its folder in $case.
make_case() {
  mkdir -p "$2/cases"
  click_until "${NEW_CASE_X:-40}" "${NEW_CASE_Y:-110}" "the folder dialog" \
    bash -c "xdotool search --name '^选择案件保存位置\$' >/dev/null"
  choose_path "选择案件保存位置" "$2/cases/" "folder-$1"
  sleep 1
  xdotool key Return
  await "the case form" bash -c "! xdotool search --name '^选择案件保存位置\$' >/dev/null"
  sleep 1
  paste_text "$1"
  xdotool key Return
  case=$2/cases/$1
  await "the case folder $1" test -f "$case/案件材料/领域数据/case-profile.json"
  sleep 3
}

# 张律师 signed in through the form of the first window, a case $1 made and its page opened.
start_lawyer_a() {
  "$exe" >"$log" 2>&1 &
  pid=$!
  await_window "the first window"
  wina=$(windows | head -1)
  sleep 2
  focus_a
  xdotool windowsize "$win" 1000 700
  sleep 1
  focus_a
  sign_in_as lawyer secret tok-window
  sleep 2
  make_case "$1" "$HOME"
  casea=$case
  focus_a
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 2
}

# A lawyer's program in a window of its own: a home $1, a session bus and a keyring of her own;
# signed in as $2/$3 (token $4) and a case $5 made there. Its window in $win and $winnew, its
# process group in $newgroup, its case folder in $case.
start_other_lawyer() {
  local home=$1 before
  mkdir -m 700 "$home"
  # As in the first home: the one-time privacy question answered, so no line moves the page.
  mkdir -p "$home/.config/vusk" && cp "$HOME/.config/vusk/.desktop-privacy-choice-v1" "$home/.config/vusk/"
  # Her runtime folder too: her accessibility bus's socket would take the first window's place.
  mkdir -m 700 "$home/runtime"
  before=$(windows | wc -l)
  setsid env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" dbus-run-session -- bash -c \
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$1"' _ "$exe" \
    >"$home/program.log" 2>&1 &
  newgroup=$!
  await "the window of $2" bash -c "[[ \$(xdotool search --name '$title_re' | wc -l) -gt $before ]]"
  winnew=$(windows | grep -vxF -f <(printf '%s\n' "${wina:-}" "${winb:-}" | grep .) | head -1)
  win=$winnew
  sleep 2
  focus_window
  xdotool windowsize "$win" 1000 700
  sleep 1
  focus_window
  sign_in_as "$2" "$3" "$4"
  sleep 5
  # An account with notices already (her other machine's) announces them: their lines go first.
  close_notices
  make_case "$5" "$home"
  focus_window
  click_at "${INFO_X:-202}" "${INFO_Y:-192}"
  sleep 2
}

# 王律师 in a second window.
start_lawyer_b() {
  homeb=$tmp/home-b
  start_other_lawyer "$homeb" colleague secret2 tok-colleague "$1"
  bgroup=$newgroup
  winb=$winnew
  caseb=$case
}

# The accessibility bus that holds the web page of the program of process $1 (the one the display
# names, or the first session's): the programs of one display join one another's buses.
a11y_bus_with() {
  local bus
  for bus in "$(xprop -root AT_SPI_BUS 2>/dev/null | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')" \
    "$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ')"; do
    [[ -n "$bus" ]] && AT_SPI_BUS_ADDRESS=$bus /usr/bin/python3 -B "$(dirname "$0")/page_element.py" --has-pid "$1" &&
      { echo "$bus"; return 0; }
  done
  return 1
}
# Runs $2… with lawyer $1's window (a, b or b2) raised and the one acted on. Her page's elements
# are found by name on the bus that holds her program's page, in her program alone (the others'
# pages the accessibility bus may not reach: click_text reads their windows).
in_window() {
  local who=$1 program bus="" until=$((SECONDS + 60))
  shift
  case $who in
    a) win=$wina ;;
    b) win=$winb ;;
    b2) win=$winb2 ;;
  esac
  focus_window
  program=$(xdotool getwindowpid "$win")
  if [[ $who == a ]]; then
    until bus=$(a11y_bus_with "$program"); do
      ((SECONDS < until)) || fail "no accessibility bus holds 张律师's page"
      sleep 1
    done
  fi
  AT_SPI_BUS_ADDRESS=${bus:-${AT_SPI_BUS_ADDRESS:-}} VUSK_PAGE_PID=$program "$@"
}
# What $1 names seen within a minute: the condition $2… holds.
seen() {
  local what=$1 until=$((SECONDS + 60))
  shift
  until "$@"; do
    ((SECONDS < until)) || fail "not seen within a minute: $what"
    sleep 1
  done
}
# Whether the JSON file $1 (a domain store) meets the Python condition $2 on `d`.
holds() {
  python3 - "$1" "$2" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(1)
sys.exit(0 if eval(sys.argv[2], {"json": json}, {"d": d}) else 1)
PY
}

# Whether an information or failure line stands above the case page: its title row, white
# otherwise, takes the line's colour.
notice_shown() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  [[ $(import -window root -crop "1x1+$((X + 580))+$((Y + 81))" png:- | convert - -format '%[fx:r*g*b > 0.99]' info:) == 0 ]]
}
# Closes the lines above the case page (at most three stand), as the lawyer would before working
# on it: each moves the page down by its height. A screenshot keeps what they said.
notices_seen=0
close_notices() {
  local i
  for i in 1 2 3; do
    notice_shown || return 0
    ((i > 1)) || shoot "notices-$((++notices_seen))"
    click_at $((WIDTH - 32)) 81
    sleep 0.5
  done
}
# The case page's collaboration section: the case's binding, its settings and the shared tasks'
# comment threads.
collab_section() {
  close_notices
  case_section collaboration
}
# The case page's tasks section; its task input, below the case's $2 tasks (0 when not given),
# takes the title $1.
add_task() {
  local above=${2:-0}
  close_notices
  case_section tasks
  click_at "${TASK_X:-458}" $(( ${TASK_Y:-209} + (above > 1 ? 37 * (above - 1) + 3 : 3 * above) ))
  sleep 0.5
  paste_text "$1"
  xdotool key Return
}

# 张律师's case page on its collaboration section: collaboration switched on with the
# alias $1, then the case registered with the service and its binding verified.
register_case_a() {
  click_named 协作设置 --role "push button"
  sleep 1
  xdotool key space
  xdotool key Tab
  paste_text "$1"
  xdotool key Return
  await "the settings saved" grep -q "\"alias\": \"$1\"" "$casea/案件材料/领域数据/case-profile.json"
  sleep 1
  focus_a
  click_named 登记到协作服务 --role "push button"
  await "the case registered" grep -qE "^POST /api/collaboration/cases Bearer tok-window \{\"caseId\":\"case-[0-9a-f]{32}\",\"displayLabel\":\"$1\",\"idempotencyKey\":\"sync-op-[0-9a-f]{32}\"\}" "$tmp/identity.log"
  bindings_a=$HOME/.config/vusk/collaboration-case-bindings.json
  await "张律师's binding verified" grep -q '"role": "owner"' "$bindings_a"
  remote=$(grep -oE '"remoteCaseId": "case-[0-9a-f]{32}"' "$bindings_a" | grep -oE 'case-[0-9a-f]{32}')
  sleep 2
}

# 王律师 in a second window makes a case of her own, 张律师 invites her from her organisation and
# she takes the invitation up from her case page.
invite_and_join_b() {
  # 王律师 signs in in her own window and makes a case of her own.
  start_lawyer_b "$1"
  focus_b
  collab_section
  shoot b-collab-section
  # She is invited from 张律师's organisation: the invitation leaves with the outbox.
  focus_a
  # Once 王律师's program runs, the display's accessibility bus is hers: 张律师's clicks stand at
  # the places of her page from here on.
  close_notices
  click_at "${INVITE_X:-510}" "${INVITE_Y:-209}"
  sleep 2
  shoot a-invite
  xdotool key Return
  await "the invitation sent" grep -qE "^POST /api/collaboration/cases/case-[0-9a-f]{32}/invitations Bearer tok-window \{\"userId\":7,\"role\":\"member\"" "$tmp/identity.log"
  sleep 1
  shoot a-invited
  # 王律师 takes the invitation up from her case page, picked from the service's list. Her
  # program reads its notices after the invitation first: the invitation's own line comes with
  # them and moves the page down, so it is closed before the click.
  local sent
  sent=$(grep -nE "^POST /api/collaboration/cases/case-[0-9a-f]{32}/invitations Bearer tok-window" "$tmp/identity.log" | tail -1 | cut -d: -f1)
  await "王律师's notices read after the invitation" \
    awk -v n="$sent" 'NR > n && /^GET \/api\/collaboration\/notifications/ && /Bearer tok-colleague/ { f = 1 } END { exit !f }' "$tmp/identity.log"
  sleep 2
  focus_b
  close_notices
  click_at "${JOIN_X:-585}" "${JOIN_Y:-181}"
  sleep 2
  shoot b-join
  xdotool key Return
  await "the invitation accepted" grep -qE "^POST /api/collaboration/invitations/invite-[0-9a-f]{32}/respond Bearer tok-colleague \{\"caseId\":\"case-[0-9a-f]{32}\",\"decision\":\"accepted\"" "$tmp/identity.log"
  bindings_b=$homeb/.config/vusk/collaboration-case-bindings.json
  await "王律师's binding verified" grep -q '"role": "member"' "$bindings_b"
  sleep 2
  shoot b-joined
}

# The service started and 张律师's case "张三诉李四" registered with it as "张三案".
start_registered_case_a() {
  start_collab_service
  start_lawyer_a "张三诉李四"
  focus_a
  collab_section
  register_case_a "张三案"
}
