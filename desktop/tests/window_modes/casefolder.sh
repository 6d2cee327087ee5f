# casefolder: a lawyer's case folder as she keeps it, in the real window. Her whole folder picked
# through 导入文件夹 and the GTK folder chooser: a complaint Word wrote
# with heading styles, a contract PDF, a three-page scan, a photo of a letter, a photo of steel
# rods, a photo cut off in transfer, an encrypted bank statement, a chat export and two
# statements of one name in two folders. The encrypted PDF and the cut photo say their own
# reasons with no 重试; the two statements keep their folders in their names. Then one raw file
# renamed and another deleted in the file manager: the others stay listed, searched ("386400"
# finds "386,400") and frozen; 重新关联 and 移除 mend the two. The folder picked again imports
# nothing twice, and "2025年3月1日前" is taken as a deadline (screenshots of each step).
for tool in xdotool xclip python3 soffice convert tesseract; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
export TZ=Asia/Shanghai OMP_THREAD_LIMIT=1
picked=$HOME/picked
mkdir -p "$picked/2023年对账" "$picked/2024年对账"
cp "$(dirname "$0")/../docx/testdata/complaint_headings.fodt" "$tmp/complaint.fodt"
(cd "$tmp" && soffice -env:UserInstallation="file://$tmp/lo" --headless --convert-to docx complaint.fodt >/dev/null 2>&1)
[[ -f "$tmp/complaint.docx" ]] || fail "LibreOffice wrote no DOCX"
mv "$tmp/complaint.docx" "$picked/民事起诉状.docx"
font=$(fc-match -f '%{file}:%{index}' 'Noto Serif CJK SC')
/usr/bin/python3.11 - "$font" "$picked" <<'PY' || fail "the case's files were not made"
import io, random, sys, fitz
from PIL import Image, ImageDraw, ImageFilter, ImageFont
path, index = sys.argv[1].rsplit(":", 1)
folder = sys.argv[2]
font = ImageFont.truetype(path, 46, index=int(index))

def text_pdf(name, lines, **save):
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    for i, line in enumerate(lines):
        page.insert_text((60, 80 + 22 * i), line, fontname="china-s", fontsize=12)
    doc.save(folder + "/" + name, **save)

text_pdf("钢材买卖合同.pdf", ["钢材买卖合同", "甲方（卖方）：周丽华", "乙方（买方）：杭州恒通建材有限公司",
                             "第一条 乙方向甲方购买螺纹钢，总价款人民币386,400元。", "第二条 乙方应于2024年12月31日前付清货款。"])
text_pdf("银行流水（加密）.pdf", ["中国工商银行 账户流水", "2024年11月5日 转入 100,000.00"],
         encryption=fitz.PDF_ENCRYPT_AES_256, user_pw="1234", owner_pw="5678")

def page_image(lines):
    page = Image.new("L", (1654, 2339), 255)
    draw = ImageDraw.Draw(page)
    for i, line in enumerate(lines):
        draw.text((150, 200 + 90 * i), line, font=font, fill=0)
    return page

# A scan of three pages with no text layer.
scans = [page_image(["第%d页" % n, "杭州市西湖区人民法院", "原告周丽华与被告杭州恒通建材有限公司买卖合同纠纷一案，",
                     "本院于二〇二四年十二月二日立案。"]) for n in (1, 2, 3)]
doc = fitz.open()
for scan in scans:
    out = io.BytesIO()
    scan.save(out, format="PNG")
    doc.new_page(width=595, height=842).insert_image(fitz.Rect(0, 0, 595, 842), stream=out.getvalue())
doc.save(folder + "/卷宗扫描件.pdf")
page_image(["对账确认函", "截至2024年11月5日，贵司尚欠货款人民币386,400元。", "杭州恒通建材有限公司"]).convert("RGB").save(
    folder + "/IMG_20241105_153012.jpg", quality=90)
rods = Image.new("RGB", (1600, 1200), (120, 124, 130))
draw = ImageDraw.Draw(rods)
for i in range(10):
    draw.ellipse((100 + 140 * i, 500, 220 + 140 * i, 620), fill=(70, 72, 76))
rods.filter(ImageFilter.GaussianBlur(6)).save(folder + "/IMG_20241106_101544.jpg", quality=90)
random.seed(3)
noise = io.BytesIO()
Image.frombytes("RGB", (1600, 1200), random.randbytes(1600 * 1200 * 3)).save(noise, format="JPEG", quality=90)
whole = noise.getvalue()
open(folder + "/借条照片（传输中断）.jpg", "wb").write(whole[: len(whole) * 4 // 10])
open(folder + "/微信聊天记录.txt", "w", encoding="utf-8").write(
    "2024-11-20 10:02 陈建国：货款下周五前一定付清。\n2024-11-27 09:15 周丽华：请按约定支付386,400元。\n")
open(folder + "/2023年对账/对账单.txt", "w", encoding="utf-8").write("2023年度对账单\n应付货款 120,000 元。\n")
open(folder + "/2024年对账/对账单.txt", "w", encoding="utf-8").write("2024年度对账单\n应付货款 386,400 元。\n")
PY
start_with_case_page
raw=$case/案件材料/原始材料
parsed=$case/案件材料/解析结果
# Her whole folder, through 导入文件夹 and the system's folder chooser.
pick_folder() {
  case_section materials
  click_named 导入文件夹 --role "push button"
  choose_path "选择要导入的文件夹" "$picked/" "$1"
  sleep 1
  xdotool key Return  # the folder typed is the one chosen
}
pick_folder chooser
imported() { [[ -f "$parsed/卷宗扫描件.pdf.semantic.json" && -f "$parsed/对账单（2024年对账）.txt.semantic.json" ]]; }
within 600 imported || fail "the folder's files were not imported: $(ls "$parsed")"
await "the import's end" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]"
sleep 3
case_section materials
shoot imported
for name in 民事起诉状.docx 钢材买卖合同.pdf 卷宗扫描件.pdf IMG_20241105_153012.jpg 微信聊天记录.txt 对账单.txt \
  对账单（2024年对账）.txt; do
  [[ -f "$raw/$name" ]] || fail "$name was not imported: $(ls "$raw")"
done
[[ -z "$(ls -A "$case/案件材料/.import-quarantine")" ]] || fail "a copy was kept for a retry: $(ls "$case/案件材料/.import-quarantine")"
grep -qF '# 事实与理由' "$parsed/民事起诉状.docx.md" || fail "the complaint's headings were not read"
python3 - "$parsed/.import-failures.json" <<'PY' || fail "the failures: $(cat "$parsed/.import-failures.json")"
import json, sys
said = {f["fileName"]: f for f in json.load(open(sys.argv[1], encoding="utf-8"))}
assert said["银行流水（加密）.pdf"]["errorCode"] == "encrypted_pdf", said
assert said["借条照片（传输中断）.jpg"]["errorCode"] == "damaged_file", said
assert said["IMG_20241106_101544.jpg"]["errorCode"] == "no_writing", said
PY

# In the file manager: the contract renamed, the chat export deleted; the case page opened again.
mv "$raw/钢材买卖合同.pdf" "$raw/钢材买卖合同（签字版）.pdf"
rm "$raw/微信聊天记录.txt"
leave_case_page
click_named 案件详情 --role "push button"
sleep 2
case_section materials
show_named "重新关联 钢材买卖合同.pdf" --role "push button"
shoot changed
# The others are searched: "386400" finds the complaint's "386,400".
click_named 检索案件材料 --role entry
paste_text 386400
xdotool key Return
sleep 3
shoot searched
# And frozen: the case analysis holds the five healthy materials, and names the two left out.
case_section analysis
click_named 冻结材料 --role "push button"
sleep 3
shoot frozen
show_named "已冻结 5 份材料" --text --within 30

# 重新关联 binds the contract to its new name; 移除 drops the chat export's derived files.
case_section materials
click_named "重新关联 钢材买卖合同.pdf" --role "push button"
await "the contract under its new name" test -f "$parsed/钢材买卖合同（签字版）.pdf.semantic.json"
[[ ! -e "$parsed/钢材买卖合同.pdf.semantic.json" ]] || fail "the contract's old record stayed"
sleep 2
click_named "移除 微信聊天记录.txt" --role "push button"
sleep 1
shoot remove-asked
xdotool key shift+Tab Return  # the dialog's 移除, before 取消 which has the keyboard
await "the chat export's derived files gone" bash -c "! ls '$parsed' | grep -q '^微信聊天记录.txt'"
grep -qF '"fileName": "微信聊天记录.txt"' "$case/案件材料/领域数据/removed-materials.json" ||
  fail "the removal was not recorded"
sleep 2
shoot mended

# The folder picked again: nothing twice.
before=$(ls "$raw" | wc -l)
pick_folder chooser-again
await "the chat export imported again" test -f "$parsed/微信聊天记录.txt.semantic.json"
within 300 bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]" || fail "the second import did not end"
sleep 8
shoot picked-again
[[ $(ls "$raw" | wc -l) -eq $((before + 1)) ]] ||
  fail "picking the folder again imported more than the deleted chat export: $(ls "$raw")"

# A deadline as the court writes it. The notices above the page moved its navigation down: it is
# found by its name.
click_named 任务与期限 --role "push button"
sleep 1
focus_window
xdotool mousemove --window "$win" 700 400
for _ in $(seq 40); do xdotool click 5; done
click_named 期限名称 --role entry
paste_text "提交证据"
click_named 到期时间 --role entry
paste_text "2025年3月1日前"
xdotool key Return
store=$case/案件材料/领域数据/legal-workflow.json
await "the deadline stored" grep -qF 提交证据 "$store"
grep -qF '"dueAt": "2025-03-01T15:59:00Z"' "$store" || fail "the deadline's time: $(grep -o '"dueAt": "[^"]*"' "$store")"
sleep 1
shoot deadline
