# plaingit: a case folder that is no git repository, under a Chinese desktop whose git answers in
# Chinese (Debian's git ships its zh_CN messages): the workspace panel's 提交历史 and 变更 say
# calmly that the folder has no version history, never that git failed (screenshots of both).
for tool in xdotool xclip git; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$tmp/plain"
case $(cd "$tmp/plain" && git status 2>&1) in
  *"not a git repository"*) echo "skipped: git speaks no Chinese here (no zh_CN git.mo)"; exit 77 ;;
esac
start_with_case_page
[[ -e "$case/.git" ]] && fail "the new case folder is a repository already"
focus_window
xdotool windowsize "$win" 1000 700
sleep 1
leave_case_page
click_named "工作区面板" --role "push button"
sleep 1
click_named "提交历史"
show_named "本案文件夹没有使用版本管理，因此没有提交记录。" --text --within 30
shoot history
not /usr/bin/python3 -B "$(dirname "$0")/page_element.py" "读取失败" --prefix --text --within 2 2>/dev/null ||
  fail "提交历史 says the reading failed"
click_named "变更"
show_named "本案文件夹没有使用版本管理，这里列出的是在会话中改动过的文件。" --text --within 30
shoot changes
not /usr/bin/python3 -B "$(dirname "$0")/page_element.py" "没有版本记录" --prefix --text --within 2 2>/dev/null ||
  fail "变更 says git failed"
