# scanbook: a scanned case file of 200 pages (four rendered pages of a judgment, repeated, in a
# PDF with no text layer) imported through the case page's chooser on Debian's engine: the
# reading takes longer than the three minutes a file had, the page counts the pages read while
# it runs, and the file imports whole, every page under its own heading (screenshots of the
# progress and of the imported file). Slow: a few seconds a page, ten minutes and more in all.
for tool in xdotool xclip fc-match tesseract; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
export OMP_THREAD_LIMIT=1  # tesseract's own threads only slow a busy machine down
mkdir -p "$HOME/picked"
# Four full A4 pages of a judgment's running text (about 900 characters each) at 300 dpi, in
# Noto Serif CJK, then 200 pages of them in a PDF with no text layer.
font=$(fc-match -f '%{file}:%{index}' 'Noto Serif CJK SC')
/usr/bin/python3.11 - "$font" "$HOME/picked/卷宗扫描件（二百页）.pdf" <<'PY' || fail "no scanned PDF made"
import io, sys, fitz
from PIL import Image, ImageDraw, ImageFont
path, index = sys.argv[1].rsplit(":", 1)
font = ImageFont.truetype(path, 46, index=int(index))
paragraph = ("原告张三与被告李四民间借贷纠纷一案，本院于二〇二三年十月八日立案后，依法适用简易程序，公开开庭进行了审理。"
             "原告张三、被告李四到庭参加诉讼。原告向本院提出诉讼请求：一、判令被告偿还借款本金人民币伍万元整及逾期利息；"
             "二、判令被告支付违约金人民币五千元；三、本案诉讼费用由被告承担。事实与理由：二〇二三年三月一日，被告向原告"
             "借款人民币伍万元，约定于同年九月一日前归还。借款到期后，被告未按约定还款，经原告多次催讨，被告仍拒不履行。")
scans = []
for n in range(4):
    page = Image.new("L", (2480, 3508), 255)
    draw, y = ImageDraw.Draw(page), 200
    draw.text((200, y), "第%d页" % (n + 1), font=font, fill=0)
    for _ in range(4):
        y += 120
        for i in range(0, len(paragraph), 44):
            draw.text((200, y), paragraph[i:i + 44], font=font, fill=0)
            y += 80
    out = io.BytesIO()
    page.save(out, format="PNG")
    scans.append(out.getvalue())
document, images = fitz.open(), {}
for n in range(200):
    page = document.new_page(width=595, height=842)
    key = n % 4
    if key in images:
        page.insert_image(page.rect, xref=images[key])
    else:
        images[key] = page.insert_image(page.rect, stream=scans[key])
document.save(sys.argv[2], garbage=3, deflate=True)
PY
start_with_case_page
name='卷宗扫描件（二百页）.pdf'
pick_from_case_page "$HOME/picked/$name" chooser
started=$SECONDS
# The engine's page report: the page shows the same count.
pages_read() {
  local report
  report=$(find "$case/案件材料/.import-staging" -name ocr-progress.json -print -quit 2>/dev/null)
  [[ -n "$report" ]] && python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["done"] < 20)' "$report" 2>/dev/null
}
within 600 pages_read || fail "no page report of 20 pages read within 10 minutes"
shoot reading
semantic=$case/案件材料/解析结果/$name.semantic.json
within 1800 test -f "$semantic" || fail "the scan did not import within 30 minutes: $(cat "$case/案件材料/解析结果/.import-failures.json" 2>/dev/null)"
took=$((SECONDS - started))
echo "the 200-page scan took $took s"
md=$case/案件材料/解析结果/$name.md
grep -qF '### 第 200 页' "$md" || fail "the Markdown lacks the last page"
[[ $(grep -c '伍万元' "$md") -ge 300 ]] || fail "too few pages read: $(grep -c '伍万元' "$md") lines with 伍万元"
grep -qF '"fileType": "scanned_pdf"' "$case/案件材料/解析结果/$name.processing.json" || fail "not read as a scan"
await "the import's transaction removed (none left)" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]"
sleep 2
shoot imported
