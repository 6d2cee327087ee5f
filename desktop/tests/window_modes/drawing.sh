# drawing: on this display without a GPU the window draws without OpenGL and none of it is loaded
# in the window process; the page is painted, a question typed into the composer (keys, through
# GTK's input method) is answered, and the settings that keep OpenGL out are the window's own: the
# tab's vusk serve (whose environment its shell commands and tool servers start from) runs
# without them. Started again with XIM
# asked for (GTK_IM_MODULE=xim), the window keeps OpenGL, which a view needs under XIM to be
# painted at all, and its page is painted. Screenshots of both. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_fake_model "${6:?the vusk program}"
maps_gl() { grep -qE 'libLLVM|swrast_dri|libEGL_mesa|libgallium' "/proc/$1/maps"; }
no_drawing_settings() {
  local name
  for name in GDK_GL WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_WEB_RENDER_DEVICE_FILE; do
    tr '\0' '\n' <"/proc/$1/environ" | grep -q "^$name=" && fail "$2 inherited $name"
  done
  return 0
}

start_signed_in
sleep 3
shoot signed-in
check_painted "${shot%.png}-signed-in.png"
maps_gl "$pid" && fail "OpenGL's libraries are loaded in the window process: $(grep -oE '[^/]*(LLVM|swrast|EGL_mesa|gallium)[^ ]*' "/proc/$pid/maps" | sort -u | tr '\n' ' ')"

# A question typed key by key: the built-in input method composes them.
composer
xdotool type --delay 30 "Clause 12, please"
xdotool key Return
await "the question at the model" grep -qF "Clause 12, please" "$tmp/model.log"
await "the answer saved" bash -c "grep -rqF --include='*.jsonl' '再决定是否主张调整' '$HOME'"
sleep 1
shoot answered
check_painted "${shot%.png}-answered.png"
parent_of() { awk '{print $4}' "/proc/$1/stat" 2>/dev/null; }
serve=
for p in $(pgrep -x vusk); do
  [[ "$(parent_of "$(parent_of "$p")")" == "$pid" ]] && serve=$p  # under its keeper, under the window
done
[[ -n "$serve" ]] || fail "no vusk serve under the program"
no_drawing_settings "$serve" "the tab's vusk serve"

# Asked for XIM, the window keeps OpenGL and its page is painted.
kill -TERM "$pid"
wait "$pid"
pid=
GTK_IM_MODULE=xim "$exe" >"$log" 2>&1 &
pid=$!
await_window "the window under XIM"
sleep 4
shoot xim
check_painted "${shot%.png}-xim.png"
maps_gl "$pid" || fail "under XIM the window process went without OpenGL"
echo "screenshots: ${shot%.png}-{signed-in,answered,xim}.png"
