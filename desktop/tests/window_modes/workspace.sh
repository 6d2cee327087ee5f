# workspace: a case made through the page becomes a git repository with a commit and a second
# branch; the workspace panel beside the conversation lists the case folder's files, its commit
# history shows the commit, and a branch switch asked for there (with its confirmation) changes
# the branch on disk (screenshots of each step).
for tool in xdotool xclip git; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_with_case_page
export GIT_AUTHOR_NAME=张律师 GIT_AUTHOR_EMAIL=zhang@example.cn GIT_COMMITTER_NAME=张律师 GIT_COMMITTER_EMAIL=zhang@example.cn
git -C "$case" init -q -b main || fail "git init"
printf '起诉状（草稿）\n' >"$case/起诉状.md"
git -C "$case" add 起诉状.md && git -C "$case" commit -q -m "起诉状初稿" || fail "git commit"
git -C "$case" checkout -q -b 证据整理 && printf '证据一：借条\n' >"$case/证据目录.md" &&
  git -C "$case" add 证据目录.md && git -C "$case" commit -q -m "证据目录" && git -C "$case" checkout -q main ||
  fail "the second branch"
focus_window
xdotool windowsize "$win" 1000 700
sleep 1
# The case page closes; the panel opens from the tab bar's right end.
leave_case_page
sleep 1
click_at "${WS_TOGGLE_X:-966}" "${WS_TOGGLE_Y:-83}"
sleep 2
shoot files
# The file's preview, then the commit history with the commit.
click_at "${WS_FILE_X:-803}" "${WS_FILE_Y:-549}"
sleep 1
shoot preview
click_at "${WS_HISTORY_X:-857}" "${WS_HISTORY_Y:-82}"
sleep 2
shoot history
# The other branch chosen in the list and asked for: nothing changes before the confirmation.
click_at "${WS_BRANCH_X:-820}" "${WS_BRANCH_Y:-121}"
sleep 1
xdotool key Down Return
sleep 1
click_at "${WS_CHECKOUT_X:-903}" "${WS_CHECKOUT_Y:-121}"
sleep 1
shoot confirm
[[ $(git -C "$case" branch --show-current) == main ]] || fail "the branch changed before the confirmation"
[[ -e "$case/证据目录.md" ]] && fail "the other branch's file before the confirmation"
click_at "${WS_CONFIRM_X:-796}" "${WS_CONFIRM_Y:-208}"
await "the branch switched on disk" bash -c "[[ \$(git -C '$case' branch --show-current) == 证据整理 ]]"
await "the other branch's file" test -f "$case/证据目录.md"
sleep 2
shoot switched
# The first commit (below the notice of the switch) lists the file it added.
click_at "${WS_COMMIT_X:-785}" "${WS_COMMIT_Y:-235}"
sleep 2
shoot commit
# Its file's patch, Chinese name and all.
click_at "${WS_COMMIT_FILE_X:-784}" "${WS_COMMIT_FILE_Y:-213}"
sleep 2
xdotool mousemove --window "$win" 500 400
sleep 0.5
shoot diff
