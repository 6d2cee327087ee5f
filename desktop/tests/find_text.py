"""Where a text stands on a screenshot of the program's window, read as a person reads it: the
screenshot is read by tesseract (Chinese simplified) at twice its size, the words of each line
joined without blanks, and the first line holding TEXT gives its middle. Prints "X Y" in the
window's coordinates (the window's corner at OFFSET_X, OFFSET_Y of the screenshot), or exits 1
when the text is not seen. A window check clicks there instead of at coordinates that every
change of the page's layout would move.

usage: find_text.py SCREENSHOT TEXT [OFFSET_X OFFSET_Y [LEFT TOP WIDTH HEIGHT]]
With VUSK_FIND_TEXT_QUICK set only the one reading of whole lines is tried (a scan that looks
again at the next scroll position needs no more).
"""
import os
import subprocess
import sys
import tempfile

shot, text = sys.argv[1], sys.argv[2].replace(" ", "")
offset_x, offset_y = (int(v) for v in sys.argv[3:5]) if len(sys.argv) > 4 else (0, 0)
region = [int(v) for v in sys.argv[5:9]] if len(sys.argv) > 8 else None

def read(psm, grey):
    """The words of the screenshot, line by line, as tesseract reads them in page mode `psm`
    (`grey`: from the screenshot made grey and stretched to full contrast, which reads buttons
    and the dimmed page better)."""
    with tempfile.TemporaryDirectory() as tmp:
        big = tmp + "/big.png"
        crop = ["-crop", "%dx%d+%d+%d" % (region[2], region[3], region[0], region[1]), "+repage"] if region else []
        contrast = ["-colorspace", "Gray", "-normalize"] if grey else []
        subprocess.run(["convert", shot, *crop, *contrast, "-resize", "200%", big], check=True)
        tsv = subprocess.run(["tesseract", big, "-", "-l", "chi_sim", "--psm", psm, "tsv"],
                             capture_output=True, text=True, timeout=300, check=True).stdout
    lines = {}
    for row in tsv.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) < 12 or not cells[11].strip():
            continue
        key = tuple(cells[1:5])  # page, block, paragraph, line
        left, top, width, height = (int(v) for v in cells[6:10])
        lines.setdefault(key, []).append((cells[11].replace(" ", ""), left, top, width, height))
    return lines.values()


left0, top0 = (region[0], region[1]) if region else (0, 0)
# A page of lines first; read as scattered words when the lines hide the text.
readings = [("4", True)]
if not os.environ.get("VUSK_FIND_TEXT_QUICK"):
    readings += [("11", True), ("4", False), ("11", False)]
for psm, grey in readings:
    for words in read(psm, grey):
        joined = "".join(w[0] for w in words)
        at = joined.find(text)
        if at < 0:
            continue
        # The words that hold the text's characters.
        start, end, covered = 0, at + len(text), []
        for w in words:
            if start + len(w[0]) > at and start < end:
                covered.append(w)
            start += len(w[0])
        x1 = min(w[1] for w in covered)
        x2 = max(w[1] + w[3] for w in covered)
        y1 = min(w[2] for w in covered)
        y2 = max(w[2] + w[4] for w in covered)
        print("%d %d" % (left0 + (x1 + x2) // 4 - offset_x, top0 + (y1 + y2) // 4 - offset_y))
        sys.exit(0)
sys.exit(1)
