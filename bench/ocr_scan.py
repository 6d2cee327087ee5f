#!/usr/bin/env python3
"""Seconds per page of the OCR engine on a scanned PDF beside plain `tesseract` on the same pages.

The scan is made here like a case file's: A4 pages of Chinese legal text in 12 pt Noto Serif
CJK SC at 200 dpi, each turned by up to 1 degree, blurred (0.7), with Gaussian grain (sigma 18),
stored as JPEG (quality 72), one image a page. The engine reads the whole PDF as an import starts
it (`ocr_agent.py auto`, Debian's interpreter, one process for the file); tesseract alone reads
each page's JPEG (`tesseract page.jpg - -l chi_sim`, its own default threads), as a user would.
The sides take turns within a round, the order rotating round by round, so both meet the machine
as it is at that moment; the verdict is the median of the rounds' ratios (goal: at most 1.2),
printed with the range, the CPU ratio, the load and each side's character error rate against the
pages' text (white space dropped, full-width ASCII read as ASCII).

    bench/ocr_scan.py [pages] [rounds] [--one-thread]     (--one-thread: OMP_THREAD_LIMIT=1 for both)
"""
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(HERE, "..", "desktop", "materials", "ocr_engine", "ocr_agent.py")
PYTHON = "/usr/bin/python3"
FONT = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"
CLAUSES = [
    "借款人应当按照约定的期限返还借款，逾期未还的，应当按照约定或者国家有关规定支付逾期利息。",
    "出借人未按照约定的日期、数额提供借款，造成借款人损失的，应当赔偿损失。",
    "当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。",
    "本院认为，原告与被告之间的借贷关系合法有效，应受法律保护。被告未按约定还款，构成违约。",
    "被告张三于二〇二三年五月十日向原告借款人民币伍拾万元整（¥500,000.00），约定年利率百分之六。",
    "当事人对自己提出的主张，有责任提供证据。证据应当在法庭上出示，并由当事人互相质证。",
    "人民法院审理民事案件，应当根据自愿和合法的原则进行调解；调解不成的，应当及时判决。",
    "合同约定的违约金过分高于造成的损失的，人民法院或者仲裁机构可以根据当事人的请求予以适当减少。",
    "第三人对当事人的诉讼标的，认为有独立请求权的，有权提起诉讼。",
    "如不服本判决，可以在判决书送达之日起十五日内，向本院递交上诉状，并按对方当事人的人数提出副本。",
]
SCAN = """
import random, sys
from PIL import Image, ImageDraw, ImageFont, ImageFilter, ImageChops
folder, pages, font_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
clauses = %r
random.seed(7)
font = ImageFont.truetype(font_path, 33, index=2)  # 12 pt at 200 dpi, the SC face
W, H, margin = 1654, 2339, 160
images = []
for p in range(pages):
    img = Image.new("L", (W, H), 255)
    d = ImageDraw.Draw(img)
    lines, y = ["民事判决书（第%%d页）" %% (p + 1)], margin + 80
    d.text((W // 2 - 200, margin), lines[0], font=font, fill=0)
    while y < H - margin - 60:
        text = random.choice(clauses)
        while text and y < H - margin - 60:
            n = 1
            while n <= len(text) and d.textlength(text[:n], font=font) < W - 2 * margin:
                n += 1
            d.text((margin, y), text[:n - 1], font=font, fill=0)
            lines.append(text[:n - 1])
            text, y = text[n - 1:], y + 52
    img = img.rotate(random.uniform(-1, 1), resample=Image.BICUBIC, fillcolor=255)
    img = ImageChops.add(img.filter(ImageFilter.GaussianBlur(0.7)), Image.effect_noise((W, H), 18), 1.0, -128)
    img.save("%%s/page%%d.jpg" %% (folder, p + 1), quality=72, dpi=(200, 200))
    open("%%s/page%%d.txt" %% (folder, p + 1), "w").write("\\n".join(lines) + "\\n")
    images.append(img.convert("RGB"))
images[0].save(folder + "/scan.pdf", save_all=True, append_images=images[1:], resolution=200, quality=72)
"""


def fold(text):
    out = []
    for c in text:
        if c in " \n\t\r\u3000":
            continue
        if 0xFF01 <= ord(c) <= 0xFF5E:
            c = chr(ord(c) - 0xFEE0)
        out.append(c)
    return out


def error_rate(want, got):
    a, b = fold(want), fold(got)
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[len(b)] / max(1, len(a))


def timed(argv, env):
    """Wall and CPU seconds (the child's user + system, threads included) and its output."""
    before, started = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic()
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, check=False)
    wall, after = time.monotonic() - started, resource.getrusage(resource.RUSAGE_CHILDREN)
    if run.returncode != 0:
        sys.exit("%s failed with %d" % (argv[0], run.returncode))
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, run.stdout.decode()


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    smoke, one_thread = "--smoke" in sys.argv, "--one-thread" in sys.argv
    pages = int(args[0]) if args else (1 if smoke else 5)
    rounds = int(args[1]) if len(args) > 1 else (1 if smoke else 7)
    for tool in ("tesseract", PYTHON):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return 77
    folder = tempfile.mkdtemp(prefix="vusk-ocr-scan-")
    try:
        subprocess.run([PYTHON, "-c", SCAN % CLAUSES, folder, str(pages), FONT], check=True)
        env = dict(os.environ)
        if one_thread:
            env["OMP_THREAD_LIMIT"] = "1"
        truth = [open(os.path.join(folder, "page%d.txt" % (i + 1))).read() for i in range(pages)]
        sides = {"engine": ([], []), "tesseract": ([], [])}
        texts = {}
        loads = []
        for r in range(rounds):
            for side in (("engine", "tesseract") if r % 2 == 0 else ("tesseract", "engine")):
                if side == "engine":
                    wall, cpu, out = timed([PYTHON, ENGINE, "auto", os.path.join(folder, "scan.pdf")], env)
                    reply = json.loads(out.strip().splitlines()[-1])
                    if not reply.get("success"):
                        sys.exit("the engine failed: %s" % reply.get("error"))
                    blocks = reply["text"].split("### 第 ")[1:] if pages > 1 else ["1 页\n" + reply["text"]]
                    texts[side] = [b.split("\n", 1)[1] for b in blocks]
                else:
                    wall = cpu = 0.0
                    texts[side] = []
                    for i in range(pages):
                        w, c, out = timed(["tesseract", os.path.join(folder, "page%d.jpg" % (i + 1)), "-", "-l",
                                           "chi_sim"], env)
                        wall, cpu = wall + w, cpu + c
                        texts[side].append(out)
                sides[side][0].append(wall)
                sides[side][1].append(cpu)
            loads.append(os.getloadavg()[0])
        (ew, ec), (tw, tc) = sides["engine"], sides["tesseract"]
        ratios = sorted(e / t for e, t in zip(ew, tw))
        cpu_ratios = sorted(e / t for e, t in zip(ec, tc))
        rates = {s: sum(error_rate(truth[i], texts[s][i]) for i in range(pages)) / pages for s in sides}
        print("%d scanned pages at 200 dpi, %d rounds%s; load average %.1f-%.1f on %d cores"
              % (pages, rounds, ", OMP_THREAD_LIMIT=1" if one_thread else "", min(loads), max(loads),
                 os.cpu_count() or 0))
        print("  engine    %.2f s a page (CPU %.2f), errors %.2f %%" % (median(ew) / pages, median(ec) / pages,
                                                                          100 * rates["engine"]))
        print("  tesseract %.2f s a page (CPU %.2f), errors %.2f %%" % (median(tw) / pages, median(tc) / pages,
                                                                          100 * rates["tesseract"]))
        print("  paired rounds' engine/tesseract %.2f (%.2f-%.2f), CPU %.2f  (goal <= 1.2)"
              % (median(ratios), ratios[0], ratios[-1], median(cpu_ratios)))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
