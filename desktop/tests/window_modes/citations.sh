# (VUSK_DESKTOP built with the law database at a fake on 127.0.0.1) the research checks the
# articles a question cites against the statute text of the fake law database: a 1,301st article
# of the 1,260-article civil code is "条文未找到", the repealed contract law's article "已废止"
# (found by a search over every validity), the code's article 577 is found with its text
# (screenshots of each answer).
for tool in xdotool xclip openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
open_research_section citations-chooser
ask() {
  local searches
  searches=$(grep -c '^POST /law-search/search/list' "$tmp/law.log")
  focus_window
  click_named 法律问题 --role entry
  sleep 0.5
  xdotool key ctrl+a
  paste_text "$1"
  xdotool key Tab Return
  await "the question at the fake" bash -c "(( \$(grep -c '^POST /law-search/search/list' '$tmp/law.log') > $searches ))"
  sleep 4
  shoot "$2"
}
ask "《中华人民共和国民法典》第一千三百零一条" article-missing
ask "合同法第一百零七条" act-repealed
grep -qF '"searchContent":"合同法","searchRange":1,"searchType":2,"sxrq":[],"sxx":[]' "$tmp/law.log" ||
  fail "the repealed act was never looked up over every validity: $(tail -3 "$tmp/law.log")"
grep -q '^GET /law-search/search/flfgDetails?bbbs=contract-law-1999' "$tmp/law.log" ||
  fail "the repealed act's text was never asked for"
ask "民法典第五百七十七条" article-found
