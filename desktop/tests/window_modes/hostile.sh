# hostile: files that can never import, picked through the case page's chooser one after another
# (an empty file, 21 MB of chat log, a DOCX that inflates to 100 MB, a PDF renamed .docx, noise
# named .pdf and .jpg, a judgment cut to a third); the
# failure list names each one's own reason after the fixed text, offers no 重试 for any, keeps
# no copy of them, and 移除 takes one off the list (screenshots of the list before and after).
for tool in xdotool xclip python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$HOME/picked"
: >"$HOME/picked/空白.txt"
yes '2023-03-01 10:00 张三：借款五万元何时归还？' | head -c 22020096 >"$HOME/picked/微信聊天记录导出.txt"
python3 -c "import zipfile; z = zipfile.ZipFile('$HOME/picked/炸弹.docx', 'w', zipfile.ZIP_DEFLATED); \
z.writestr('word/document.xml', b'0' * 100 * 1024 * 1024); z.close()" || fail "no ZIP bomb made"
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' >"$HOME/picked/判决书.docx"
head -c 300000 /dev/urandom >"$HOME/picked/证据材料.pdf"
head -c 300000 /dev/urandom >"$HOME/picked/照片.jpg"
/usr/bin/python3.11 -c "import fitz; d = fitz.open(); [d.new_page().insert_text((72, 72), 'page %d' % i) for i in range(6)]; \
d.save('$HOME/picked/whole.pdf')" || fail "no PDF made"
head -c $(($(stat -c %s "$HOME/picked/whole.pdf") / 3)) "$HOME/picked/whole.pdf" >"$HOME/picked/残缺判决书.pdf"
start_with_case_page
queue=$case/案件材料/解析结果/.import-failures.json
n=0
for name in 空白.txt 微信聊天记录导出.txt 炸弹.docx 判决书.docx 证据材料.pdf 照片.jpg 残缺判决书.pdf; do
  n=$((n + 1))
  pick_from_case_page "$HOME/picked/$name" "chooser-$n"
  await "$name listed as failed" grep -qF "\"$name\"" "$queue"
  await "the import's transaction removed" bash -c "[[ -z \"\$(ls -A '$case/案件材料/.import-staging')\" ]]"
  sleep 1
done
python3 - "$queue" <<'PY' || fail "the failure list: $(cat "$queue")"
import json, sys
entries = {e["fileName"]: e for e in json.load(open(sys.argv[1], encoding="utf-8"))}
want = {
    "空白.txt": ("empty_material", "材料解析失败：文件为空（0 字节）"),
    "微信聊天记录导出.txt": ("text_too_large", "材料解析失败：提取的文字超过 20MB 上限，请拆分后分别导入"),
    "炸弹.docx": ("archive_over_limit", "材料解析失败：DOCX 解压后的内容超过安全上限，文件可能已损坏或被刻意构造"),
    "判决书.docx": ("format_mismatch", "材料解析失败：文件内容是 PDF，与扩展名 .docx 不符，请改回正确的扩展名后重新导入"),
    "证据材料.pdf": ("damaged_file", "材料解析失败：文件已损坏或不是有效的 PDF"),
    "照片.jpg": ("damaged_file", "材料解析失败：文件已损坏或不是有效的图片"),
    "残缺判决书.pdf": ("damaged_file", "材料解析失败：PDF 文件不完整或已损坏，请取得完整的文件后重新导入"),
}
for name, (code, error) in want.items():
    e = entries[name]
    assert e["errorCode"] == code and e["error"] == error and "rawRelativePath" not in e, e
PY
[[ -z "$(ls -A "$case/案件材料/.import-quarantine")" ]] || fail "a copy was kept of a file that can never import"
case_section materials
shoot reasons
# 移除 of the first entry.
click_at "${DISMISS_X:-690}" "${DISMISS_Y:-215}"
await "one entry dismissed" python3 -c "import json, sys; sys.exit(len(json.load(open('$queue'))) != 6)"
sleep 1
shoot dismissed
