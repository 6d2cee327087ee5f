# dictation (VUSK as the sixth argument): a sound server of the test's own (PulseAudio with a
# sine source as the microphone) and the fake speech engine as the installed one; signed in, the
# composer's 语音 records through the window's media capture (the window grants its own page the
# microphone), a second press stops; the recording goes through the tab child's speech route and
# the program's relay to the engine, and the transcript lands in the composer, which sends it to
# the model. The engine saw one recording as a form's file (screenshots while recording, with
# the transcript, sent). Sourced by window_test.sh.
for tool in xdotool xclip pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
# The sound server listens on a socket of the test's own, which the web engine's sandbox binds;
# bounded in time, it ends with the check even when the check ends before its clean-up is set
# (the timeout passes the clean-up's TERM on to it).
mkdir -m 700 "$tmp/pulse"
export PULSE_SERVER=unix:$tmp/pulse/native PULSE_RUNTIME_PATH=$tmp/pulse PULSE_STATE_PATH=$tmp/pulse
timeout 280 pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  --load="module-native-protocol-unix socket=$tmp/pulse/native auth-anonymous=1" \
  --load="module-null-sink" --load="module-sine-source rate=48000 frequency=440" \
  >"$tmp/pulse.log" 2>&1 &
sound=$!
trap 'kill -9 ${pid:-} ${identity:-} ${model:-} 2>/dev/null; kill ${sound:-} 2>/dev/null; rm -rf "$tmp"' EXIT
await "the sound server" pactl info
pactl set-default-source sine_input 2>/dev/null
# The fake engine where an installed one would be found.
mkdir -p "$tmp/engine"
cp "$(dirname "$0")/../speech/testdata/fake_asr_engine.py" "$tmp/engine/asr-engine"
chmod 755 "$tmp/engine/asr-engine"
export VUSK_ASR_ENGINE=$tmp/engine/asr-engine
start_signed_in
# The sign-in set the clean-up anew: the sound server goes with the rest.
trap 'kill -9 ${pid:-} ${identity:-} ${model:-} 2>/dev/null; kill ${sound:-} 2>/dev/null; rm -rf "$tmp"' EXIT
sleep 3
# 语音 is the control after the composer's text.
composer
xdotool key Tab space
recording() { grep -q "microphone granted" "$log"; }
await "the microphone granted to the page" recording
sleep 3
shoot recording
xdotool key space
# The warm-up sends a sample of its own; the page's recording is the form's recording.wav.
transcribed() { grep -q '"recording.wav"' "$tmp/engine/requests.jsonl" 2>/dev/null; }
await "the recording at the engine" transcribed
python3 - "$tmp/engine/requests.jsonl" <<'PY' || fail "the engine's request: $(tail -c 1500 "$tmp/engine/requests.jsonl")"
import json, sys
posts = [r for r in map(json.loads, open(sys.argv[1], encoding="utf-8"))
         if r["path"] == "/v1/audio/transcriptions" and ((r["form"] or {}).get("file") or {}).get("filename") == "recording.wav"]
assert len(posts) == 1, posts
assert posts[0]["form"]["file"]["type"] == "audio/wav", posts[0]["form"]
# Three seconds at 16 kHz, 16-bit: about 96 kB in the form.
assert posts[0]["bytes"] > 60000, "the recording is nearly empty: %d bytes" % posts[0]["bytes"]
PY
sleep 2
shoot transcript
focus_window
xdotool key Return
await "the transcript at the model" grep -qF "你好，世界" "$tmp/model.log"
sleep 2
shoot sent
grep -q "media capture refused" "$log" && fail "the window refused its own page's microphone"
echo "screenshots: ${shot%.png}-{recording,transcript,sent}.png"
