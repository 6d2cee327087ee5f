# organizations: signed in through the form, the header's 组织 opens the organisations screen; the
# program reads the fake service's organisation and, once it is picked, its members and dashboard;
# an invitation typed into the screen is queued and sent once, with the token and the address in
# lower case, and the service's refusal is shown in Chinese (screenshots of each step).
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
org=org-55555555555555555555555555555555
start_signed_in
sleep 2
focus_window
xdotool windowsize "$win" 1000 700
sleep 1
click_until "${ORG_X:-843}" "${ORG_Y:-47}" "the organisations screen" \
  grep -q '^GET /api/organizations Bearer tok-window' "$tmp/identity.log"
await "the invitations read" grep -q '^GET /api/organization-invitations/mine Bearer tok-window' "$tmp/identity.log"
await "the notices read" grep -q '^GET /api/organization-notifications?cursor=&limit=50 Bearer tok-window' "$tmp/identity.log"
sleep 1
shoot organizations
click_until "${ORG_ROW_X:-300}" "${ORG_ROW_Y:-182}" "the organisation's members" \
  grep -q "^GET /api/organizations/$org/members Bearer tok-window" "$tmp/identity.log"
await "the dashboard read" grep -q "^GET /api/organizations/$org/dashboard Bearer tok-window" "$tmp/identity.log"
sleep 1
shoot organization
focus_window
click_at "${INVITE_X:-427}" "${INVITE_Y:-520}"
sleep 0.5
paste_text " Wang.Lawyer@Example.com "
xdotool key Return
await "the invitation sent" grep -qE "^POST /api/organizations/$org/invitations Bearer tok-window \{\"requestKey\":\"org-gov-[0-9a-f]{32}\",\"invitee\":\"wang.lawyer@example.com\",\"role\":\"lawyer\",\"expiresAt\":\"[0-9T:-]+Z\"\}$" "$tmp/identity.log"
sleep 2
shoot invitation-refused
# Refused for good: sent once, and the screen's reads are of the signed-in account only.
[[ $(grep -c "^POST /api/organizations/" "$tmp/identity.log") == 1 ]] || fail "the refused invitation was sent again: $(grep POST "$tmp/identity.log")"
grep -E '^GET /api/organization' "$tmp/identity.log" | grep -qv 'Bearer tok-window' && fail "an organisation read without the token"
journal=$(find "$HOME" -path '*organization-governance*' -name journal.json -print -quit)
[[ -n "$journal" ]] || fail "no governance journal"
grep -q '"state":"permanent_failure"' "$journal" || fail "the journal: $(cat "$journal")"
grep -q '"lastErrorCode":"permission_denied"' "$journal" || fail "the journal: $(cat "$journal")"
[[ $(stat -c %a "$journal") == 600 ]] || fail "the journal is mode $(stat -c %a "$journal")"
