# installed (VUSK, the vusk program, as a sixth argument, for the fake model's set-up): this build
# installed into a temporary prefix (cmake --install) has the Linux layout, a desktop entry with
# a Chinese name and comment, and an icon; started by the entry's command, without VUSK_BINARY,
# it signs in through the form and a first question in its tab is answered by the fake model
# through the runtime child installed beside it. Screenshots of the sign-in and the answer.
# Sourced by window_test.sh.
for tool in xdotool xclip cmake; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
build=$(cd "$(dirname "$exe")/.." && pwd)
[[ -f "$build/cmake_install.cmake" ]] || fail "no build folder above $exe"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" --strip >"$tmp/install.log" 2>&1 || fail "install: $(tail -20 "$tmp/install.log")"
for file in bin/vusk bin/vusk-keeper lib/vusk-desktop/vusk-desktop lib/vusk-desktop/vusk-keeper \
  lib/vusk-desktop/vusk-runtime/vusk lib/vusk-desktop/vusk-runtime/vusk-keeper \
  share/icons/hicolor/scalable/apps/vusk-desktop.svg share/applications/vusk-desktop.desktop; do
  [[ -f "$prefix/$file" && ! -L "$prefix/$file" ]] || fail "not installed: $file"
done
[[ "$(readlink "$prefix/bin/vusk-desktop")" == ../lib/vusk-desktop/vusk-desktop ]] ||
  fail "bin/vusk-desktop: $(ls -l "$prefix/bin/vusk-desktop")"
entry=$prefix/share/applications/vusk-desktop.desktop
for key in 'Name\[zh_CN\]' 'Comment\[zh_CN\]'; do
  grep -qP "^$key=.*\p{Han}" "$entry" || fail "the entry's $key is not Chinese: $(cat "$entry")"
done
grep -qx 'Icon=vusk-desktop' "$entry" || fail "the entry names another icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" >"$tmp/validate.log" 2>&1 || fail "the entry: $(cat "$tmp/validate.log")"
fi
exe=$(sed -n 's/^Exec=//p' "$entry")
[[ "$exe" == "$prefix/bin/vusk-desktop" ]] || fail "the entry runs $exe"

start_fake_model "$vusk"
unset VUSK_BINARY  # the tabs' runtime is the one installed beside the program
start_identity
"$exe" >"$log" 2>&1 &
pid=$!
await_window "the installed program's window"
sleep 2
shoot signin
check_painted "${shot%.png}-signin.png"
sign_in_by_form
sleep 3
send_from_composer "安装后的第一个问题"
await "the answer saved" bash -c "grep -rqF --include='*.jsonl' '再决定是否主张调整' '$HOME'"
serve=$(pgrep -f 'serve --addr 127.0.0.1:0' | while read -r p; do
  [[ "$(readlink "/proc/$p/exe")" == "$prefix/lib/vusk-desktop/vusk-runtime/vusk" ]] && echo "$p"
done | head -1)
[[ -n "$serve" ]] || fail "the turn did not run in the installed runtime child"
sleep 1
shoot answered
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
