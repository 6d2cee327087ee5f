# redactfacts: a complaint, a judgment and a contract of running text imported through the case
# page; the redaction switch clicked on, the default choice previewed for all three at once and
# applied in one step. Each material gets its own copy and audit; in every copy the claims,
# amounts and dates stand word for word while the parties' names, the "住…" addresses and the
# identity number are gone (screenshots of the preview and of the copies).
for tool in xdotool xclip python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$HOME/picked"
cat >"$HOME/picked/民事起诉状.txt" <<'TEXT'
民事起诉状
原告：张三，男，1985年3月2日出生，汉族，住北京市朝阳区建国路88号，联系电话13800138000。
被告：李四，男，1980年6月5日出生，汉族，住北京市海淀区中关村大街1号。
诉讼请求：
一、判令被告偿还借款本金人民币伍万元整（¥50,000.00）及逾期利息；
二、判令被告支付违约金人民币五千元；
三、本案诉讼费用由被告承担。
事实与理由：
2023年3月1日，被告李四向原告借款人民币伍万元，约定于2023年9月1日前归还。借款到期后，被告未按约定还款，经原告多次催讨，被告仍拒不履行。
此致
北京市朝阳区人民法院
具状人：张三
2023年10月1日
TEXT
cat >"$HOME/picked/民事判决书.txt" <<'TEXT'
北京市朝阳区人民法院
民事判决书
（2023）京0105民初12345号
原告张三，男，1985年3月2日出生，住北京市朝阳区建国路88号。
被告李四，男，1980年6月5日出生，住北京市海淀区中关村大街1号。
原告张三与被告李四民间借贷纠纷一案，本院于2023年10月8日立案后，依法适用简易程序，公开开庭进行了审理。原告张三、被告李四到庭参加诉讼。
本院认为，原告与被告之间的借贷关系合法有效。被告未按约定偿还借款，应承担还款责任。
判决如下：
被告李四应于本判决生效之日起十日内偿还原告张三借款本金伍万元整。
案件受理费1050元，减半收取计525元，由被告李四负担。
TEXT
cat >"$HOME/picked/借款合同.txt" <<'TEXT'
借款合同
出借人（甲方）：张三
身份证号：110101198503021234
借款人（乙方）：李四
住所：北京市海淀区中关村大街1号
第一条 甲方同意向乙方出借人民币伍万元整，借款期限自2023年3月1日起至2023年9月1日止。
第二条 乙方应于借款到期之日一次性归还本金，逾期还款的，按日万分之五支付违约金。
TEXT
start_with_case_page
for name in 民事起诉状.txt 民事判决书.txt 借款合同.txt; do
  import_from_case_page "$HOME/picked/$name" "chooser-$name"
  sleep 1
done
case_section materials
shoot section
click_at "${SWITCH_X:-393}" "${SWITCH_Y:-456}"
settings=$case/案件材料/.redaction-settings.json
await "the switch stored" grep -qF '"enabled": true' "$settings"
sleep 2
shoot listed
click_at "${ALL_X:-473}" "${ALL_Y:-642}"
sleep 3
shoot preview-all
# 全部应用 comes next to the keyboard after the button that asked for the preview.
xdotool key Tab
sleep 0.5
shoot apply-focused
xdotool key space
copies=$case/案件材料/脱敏副本
for name in 民事起诉状.txt 民事判决书.txt 借款合同.txt; do
  await "the pair of $name" test -f "$copies/$name.redacted.redaction.json"
done
python3 - "$copies" <<'PY' || fail "the copies: $(head -c 2000 "$copies"/*.redacted.md)"
import hashlib, json, sys
folder = sys.argv[1]
kept = {
    "民事起诉状.txt": ["判令被告偿还借款本金人民币伍万元整（¥50,000.00）及逾期利息", "判令被告支付违约金人民币五千元",
                  "本案诉讼费用由被告承担", "约定于2023年9月1日前归还", "被告未按约定还款，经原告多次催讨，被告仍拒不履行",
                  "1985年3月2日出生", "2023年10月1日"],
    "民事判决书.txt": ["民间借贷纠纷一案，本院于2023年10月8日立案后", "原告与被告之间的借贷关系合法有效",
                  "应于本判决生效之日起十日内偿还原告", "借款本金伍万元整", "案件受理费1050元，减半收取计525元", "负担"],
    "借款合同.txt": ["甲方同意向乙方出借人民币伍万元整，借款期限自2023年3月1日起至2023年9月1日止",
                 "乙方应于借款到期之日一次性归还本金，逾期还款的，按日万分之五支付违约金"],
}
for name, phrases in kept.items():
    copy = open("%s/%s.redacted.md" % (folder, name), "rb").read()
    report = json.load(open("%s/%s.redacted.redaction.json" % (folder, name), encoding="utf-8"))
    text = copy.decode("utf-8")
    assert report["outputSha256"] == hashlib.sha256(copy).hexdigest(), name
    for phrase in phrases:
        assert phrase in text, (name, phrase, text)
    for gone in ("张三", "李四", "建国路88号", "中关村大街1号", "13800138000", "110101198503021234"):
        assert gone not in text, (name, gone, text)
    assert "当事人甲" in text, (name, text)
PY
sleep 1
shoot applied
