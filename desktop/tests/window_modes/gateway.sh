# gateway (VUSK, the vusk program, as a sixth argument): with a model gateway configured
# (VUSK_GATEWAY_URL, the fake model standing in for it), the official model's requests of a tab's
# child go to the gateway, each with the sign-in's Bearer token: after the sign-in through the
# form, and again after a restart that restores the sign-in from the keyring. No file under the
# home holds the token. Sourced by window_test.sh.
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
vusk=${6:?the vusk program}
start_fake_model "$vusk"
export VUSK_GATEWAY_URL=http://127.0.0.1:$(cat "$tmp/model-port")/
printf '%s\n' 'default_model = "official"' '[sandbox]' 'bash = "off"' '[[providers]]' 'name = "official"' \
  'kind = "openai"' 'base_url = "https://api.deepseek.com"' 'model = "deepseek-chat"' >"$HOME/.vusk/config.toml"
auth_log=$tmp/model.log.auth

# Types $1 into the composer and waits for the answer to be saved in a session file.
ask() {
  composer
  xdotool type --delay 30 "$1"
  xdotool key Return
  await "\"$1\" at the gateway" grep -qF "$1" "$tmp/model.log"
  await "the answer to \"$1\" saved" bash -c "grep -rlqF --include='*.jsonl' '再决定是否主张调整' '$HOME' &&
    [[ \$(grep -rhF --include='*.jsonl' '再决定是否主张调整' '$HOME' | wc -l) -ge $2 ]]"
}
every_request_signed() {
  [[ -s "$auth_log" ]] || fail "no request reached the gateway"
  unsigned=$(grep -vE '^[A-Z]+ [^ ]+ Bearer tok-window$' "$auth_log")
  [[ -z "$unsigned" ]] || fail "gateway requests without the sign-in's token: $unsigned"
}

start_signed_in
sleep 3
ask "First question through the gateway" 1
every_request_signed
shoot answered
restart_restoring_sign_in
sleep 3
: >"$auth_log"
ask "Second question after the restart" 2
every_request_signed
held=$(grep -rlF "tok-window" "$HOME" 2>/dev/null)
[[ -z "$held" ]] || fail "files under the home hold the token: $held"
echo "screenshot: ${shot%.png}-answered.png"
