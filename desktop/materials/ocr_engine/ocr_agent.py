"""Halvane OCR engine: the text of one PDF or image as one JSON line.

Text layers are read with PyMuPDF; scanned pages and images are cleaned (grey, median filter,
deskew) with Pillow and recognised by libtesseract, loaded into this process, with the chi_sim,
chi_tra and eng data. Pages never touch the disk: their pixels are handed to the library in
memory. VUSK_OCR_PROFILE=1 logs each stage's seconds to stderr.

    python3 ocr_agent.py status | warmup | auto <file> [<progress file>]

With a progress file, the page count and the pages read so far are written to it as
{"pages": N, "done": K} (replaced whole) before the first page and after each one.
"""

# Only what the interpreter has loaded anyway: every other module is imported where it is used,
# once the models have started loading (json and contextlib alone cost 15 ms of every run).
import os
import sys
import time

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp")

# 360 x 100, 1-bit grey: "HV" and six digits in black on white.
SELF_TEST_PNG = (
    "iVBORw0KGgoAAAANSUhEUgAAAWgAAABkAQAAAACDK5e3AAABvUlEQVRYw+3UQbLbIAwGYDEsWHIErtATlIu9GfNW71jlKPQG"
    "7MqCWv0lx+4kxplk9xY4mWESPstYCBG/c9HUU0899dTfS6+Gq6eFU0yWuVheyWPELEWumDjrBP1B+CfhF+GuREuBThSudWSi"
    "peKulXbtRhoOOkBF6KUf2g50hoYI/XXtk+8mh/qTYjNN9Wc1A12whh6Lb674ivRUx8tvhPjqF9r8ZdHV/xGNJDL0r0vNGOUj"
    "rIRNy+xZV9/xOhWRG1KWw39N19rfdCzxaWx3r/NT3ZworH/XP9yFJqKbLnhbGVPMZDbdh9pW0eGmlywVptoOdLd75kQTQy+q"
    "m7vUSbQUuOiouo70ago0KkliY63ZpU3L3yMdJKZqhM8+B9X58TTAbBoxVePpupuiUxzkmwlT1WpdIfCh1+G5VF2c7hOncOh+"
    "NIaTxhpVS/JuutmhTtojVEvZ7fpI4Fnjq9Votl0VfSTwpCWmnB15+q6PBN7rTFpAei6lGkPW3TkSeNKNyMmZL+gU0mEwLkT0"
    "TKM+RDftJxQvdDGq17c0b0p6Fj/R2HXV6LGiGR3tBV3splErQ/3iNfXUU0899dSP1z9iWp63OguGRAAAAABJRU5ErkJggg=="
)

TESSERACT_LANGUAGES = ("chi_sim", "chi_tra", "eng")
# Simplified Chinese first; a page it reads poorly is read again as traditional Chinese and the
# surer reading kept. English beside chi_sim on the whole page nearly doubles the time and, on a
# noisy scan, turns whole Chinese lines into Latin garbage; so only the words of the simplified
# reading that hold Latin letters or digits and were read unsurely (amounts such as ¥50,000.00)
# are looked at again, cut out of the page, by the English model alone.
FIRST_READING = "chi_sim"
SECOND_READING = "chi_tra+eng"
SECOND_READING_BELOW = 0.80
ENGLISH_LOOK = "eng"
ENGLISH_LOOK_BELOW = 0.80
ENGLISH_LOOK_MAX_WORDS = 200
TESSDATA_FOLDERS = ("/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                    "/usr/share/tessdata")
RENDER_DPI = 300
# A page that is one scanned image is rendered at the scan's own resolution when that lies
# between this and RENDER_DPI: a larger copy adds no detail, yet every later step, tesseract's
# own included, works on its pixels (300 dpi is 2.25 times a 200 dpi scan's). A coarser scan is
# still enlarged to RENDER_DPI, which tesseract reads better.
NATIVE_DPI_FROM = 200
MIN_TEXT_LAYER = 20
MAX_FRAMES = 500
# A page or image beyond this many pixels (an A4 page at 300 dpi has 8.7 million) is rendered
# smaller or refused: a hostile file must not take the machine's memory.
MAX_PIXELS = 40_000_000
# The height in pixels of a text line's inked rows a noisy page is reduced to when its lines are
# taller (12 pt Chinese at 300 dpi is about 44).
NOISY_LINE_HEIGHT = 32
TESSERACT_TIMEOUT = 170


class Unreadable(Exception):
    """A file that no second reading can read: an encrypted or broken PDF, an image cut short,
    a photo without writing. Its code tells the program so; it keeps no copy for a retry."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def log(message):
    print("[Halvane OCR] " + message, file=sys.stderr, flush=True)


PROFILE = os.environ.get("VUSK_OCR_PROFILE", "") == "1"
# Set when the process ends as soon as its reply is out (run as a program).
ENDS_AFTER_REPLY = False


class timed:
    """A stage whose seconds are logged when profiling."""

    def __init__(self, stage):
        self.stage = stage

    def __enter__(self):
        self.started = time.monotonic()

    def __exit__(self, *failure):
        if PROFILE:
            log("%s %.3f s" % (self.stage, time.monotonic() - self.started))
        return False


def emit(reply):
    import json
    sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class PageProgress:
    """The pages read so far, for the program that waits: written whole (a temporary file renamed
    over the last), best effort: a report that cannot be written never stops the reading."""

    def __init__(self, path):
        self.path = path
        self.pages = 0

    def report(self, done, pages=None):
        if pages is not None:
            self.pages = pages
        if not self.path:
            return
        import json
        temporary = self.path + ".tmp"
        try:
            with open(temporary, "w", encoding="utf-8") as out:
                out.write(json.dumps({"pages": self.pages, "done": done}))
            os.replace(temporary, self.path)
        except OSError as exc:
            log("page progress not written: %s" % exc)


def tessdata_folder():
    prefix = os.environ.get("TESSDATA_PREFIX", "").strip()
    folders = ((prefix, os.path.join(prefix, "tessdata")) if prefix else ()) + TESSDATA_FOLDERS
    for folder in folders:
        if all(os.path.isfile(os.path.join(folder, lang + ".traineddata")) for lang in TESSERACT_LANGUAGES):
            return folder
    return ""


def tesseract_program():
    import shutil
    return shutil.which("tesseract") or ""


def status():
    try:
        import fitz  # noqa: F401
        pdf_ready = True
    except Exception:
        pdf_ready = False
    try:
        import PIL.Image  # noqa: F401
        import PIL.ImageFilter  # noqa: F401
        tesseract_ready = (bool(tesseract_program()) and bool(tessdata_folder()) and tesseract_library() is not None
                           and leptonica() is not None)
    except Exception:
        tesseract_ready = False
    return {"success": True, "pdf_ready": pdf_ready, "tesseract_ready": tesseract_ready,
            "ocr_ready": pdf_ready and tesseract_ready}


# ---- page clean-up ----

def otsu_threshold(grey):
    histogram = grey.histogram()
    total = sum(histogram)
    sum_all = sum(i * h for i, h in enumerate(histogram))
    weight_b = sum_b = 0
    best, threshold = -1.0, 128
    for i, h in enumerate(histogram):
        weight_b += h
        if weight_b == 0:
            continue
        weight_f = total - weight_b
        if weight_f == 0:
            break
        sum_b += i * h
        mean_b = sum_b / weight_b
        mean_f = (sum_all - sum_b) / weight_f
        between = weight_b * weight_f * (mean_b - mean_f) ** 2
        if between > best:
            best, threshold = between, i
    return threshold


def row_profile(ink, angle):
    from PIL import Image
    turned = ink.rotate(angle, resample=Image.NEAREST, expand=False, fillcolor=0)
    return list(turned.resize((1, turned.height), Image.BOX).getdata())


def row_profile_score(ink, angle):
    rows = row_profile(ink, angle)
    mean = sum(rows) / len(rows)
    return sum((r - mean) ** 2 for r in rows)


def line_height(rows):
    """The median height of the runs of inked rows (the text lines); 0 with fewer than three."""
    cut = max(rows) * 0.2
    runs, run = [], 0
    for value in rows + [0]:
        if value > cut:
            run += 1
        elif run:
            runs.append(run)
            run = 0
    return sorted(runs)[len(runs) // 2] if len(runs) >= 3 else 0


def page_geometry(grey, pool=None):
    """The small rotation (degrees) that lines the text rows up, from the ink's row profile, and
    the height of a text line in pixels (0 when unknown). With a thread pool the trial
    rotations run side by side."""
    from PIL import Image
    scale = min(1.0, 900.0 / max(grey.size))
    small = grey.resize((max(1, int(grey.width * scale)), max(1, int(grey.height * scale))), Image.BILINEAR)
    cut = otsu_threshold(small)
    ink = small.point(lambda v: 255 if v <= cut else 0)
    if ink.getbbox() is None:
        return 0.0, 0
    def steadiest(angles):
        scores = pool.map(lambda a: row_profile_score(ink, a), angles) if pool else map(
            lambda a: row_profile_score(ink, a), angles)
        return max(zip(scores, angles), key=lambda pair: (pair[0], -angles.index(pair[1])))[1]

    best = steadiest([a / 2.0 for a in range(-10, 11)])
    fine = steadiest([best + a / 10.0 for a in range(-5, 6)])
    return fine, line_height(row_profile(ink, fine)) / scale


def noisy_paper(grey):
    """Whether the paper is noisy (a scan's grain, sensor noise): as many pixels lie just off the
    paper's own shade as a quarter of those on it, where a rendered page has almost none."""
    histogram = grey.histogram()
    paper = max(range(256), key=histogram.__getitem__)
    near = sum(histogram[max(0, paper - 48):paper]) + sum(histogram[paper + 1:paper + 49])
    return near > 0.25 * histogram[paper]


# Pillow's rank filters sort every 3 x 3 window and hold the interpreter lock. The median and
# the minimum come from leptonica (tesseract's own imaging library), whose calls run without it,
# in horizontal bands on the engine's threads, both in one pass where the page is not turned in
# between. Inside the page they give the rank filters' pixels; the outermost pixels see the page
# mirrored (median) or white (minimum) beyond the edge.

LEPTONICA_LIBRARY = "liblept.so.5"
_leptonica = None


def leptonica():
    """liblept through ctypes, or None when it cannot be loaded."""
    global _leptonica
    if _leptonica is None:
        import ctypes
        try:
            lib = ctypes.CDLL(LEPTONICA_LIBRARY)
        except OSError:
            return None
        pix, num = ctypes.c_void_p, ctypes.c_int
        for name, args, result in (
                ("pixCreate", [num, num, num], pix),
                ("pixDestroy", [ctypes.POINTER(pix)], None),
                ("pixGetData", [pix], pix),
                ("pixGetWpl", [pix], num),
                ("pixEndianByteSwap", [pix], num),
                ("pixMedianFilter", [pix, num, num], pix),
                ("pixErodeGray", [pix, num, num], pix)):
            function = getattr(lib, name)
            function.argtypes, function.restype = args, result
        _leptonica = lib
    return _leptonica


FILTERS_3X3 = {"median": "pixMedianFilter", "minimum": "pixErodeGray"}


def leptonica_filtered(image, steps):
    """A greyscale image at least three pixels each way after each of the 3 x 3 `steps` in turn
    ("median", "minimum"): one image per step."""
    import ctypes
    from PIL import Image
    lib = leptonica()
    if lib is None:
        raise RuntimeError("tesseract 未安装")
    width, height = image.size

    def destroy(pix):
        lib.pixDestroy(ctypes.byref(ctypes.c_void_p(pix)))

    pix = lib.pixCreate(width, height, 8)
    if not pix:
        raise MemoryError("页面过大")
    outputs = []
    try:
        # Leptonica keeps rows of 32-bit words, the first pixel in the highest byte.
        stride = lib.pixGetWpl(pix) * 4
        rows = image.tobytes("raw", "L", stride)
        ctypes.memmove(lib.pixGetData(pix), rows, len(rows))
        lib.pixEndianByteSwap(pix)
        for step in steps:
            out = getattr(lib, FILTERS_3X3[step])(pix, 3, 3)
            if not out:
                raise RuntimeError("页面去噪失败")
            destroy(pix)
            pix = out
            # Swapped back for Pillow, and again (a few milliseconds) for a further step.
            lib.pixEndianByteSwap(pix)
            rows = ctypes.string_at(lib.pixGetData(pix), lib.pixGetWpl(pix) * 4 * height)
            outputs.append(Image.frombytes("L", (width, height), rows, "raw", "L", stride))
            if len(outputs) < len(steps):
                lib.pixEndianByteSwap(pix)
    finally:
        destroy(pix)
    return outputs


def filters_3x3_started(grey, steps, pool=None, bands=4):
    """Starts the 3 x 3 `steps` over a greyscale image (in `bands` bands at once on a thread pool)
    and returns the function that waits for them and gives the page after each step."""
    from PIL import Image
    width, height = grey.size
    if width < 3 or height < 3:
        return lambda: [grey.copy() for _ in steps]
    bands = max(1, min(bands if pool is not None else 1, height // 8))
    rows = [(i * height // bands, (i + 1) * height // bands) for i in range(bands)]
    reach = len(steps)

    def band(top, bottom):
        # Each step spoils the outermost row of what it is given where that is not the page's own
        # edge; so a band takes one row of its neighbours per step on each side.
        above, below = max(0, top - reach), min(height, bottom + reach)
        outputs = leptonica_filtered(grey.crop((0, above, width, below)), steps)
        return [out.crop((0, top - above, width, bottom - above)) for out in outputs]

    started = [pool.submit(band, *r) for r in rows] if pool is not None else None

    def finish():
        parts = [part.result() for part in started] if started is not None else [band(*r) for r in rows]
        pages = []
        for step in range(len(steps)):
            page = Image.new("L", (width, height), 255)
            for (top, _), outputs in zip(rows, parts):
                page.paste(outputs[step], (0, top))
            pages.append(page)
        return pages

    return finish


def median_3x3(grey, pool=None, bands=4):
    """The 3 x 3 median of a greyscale image; with a thread pool, in `bands` bands at once."""
    return filters_3x3_started(grey, ("median",), pool, bands)()[0]


def minimum_3x3(grey, pool=None, bands=4):
    """The 3 x 3 minimum (a little more ink) of a greyscale image."""
    return filters_3x3_started(grey, ("minimum",), pool, bands)()[0]


def rotation(size, angle):
    """The output size and affine matrix of Pillow's rotate(angle, expand=True) of an image of
    `size`, computed as Pillow computes them."""
    import math
    width, height = size
    centre_x, centre_y = width / 2.0, height / 2.0
    turn = -math.radians(angle)
    m = [round(math.cos(turn), 15), round(math.sin(turn), 15), 0.0,
         round(-math.sin(turn), 15), round(math.cos(turn), 15), 0.0]

    def apply(x, y):
        return m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]

    m[2], m[5] = apply(-centre_x, -centre_y)
    m[2] += centre_x
    m[5] += centre_y
    xs, ys = zip(*(apply(x, y) for x, y in ((0, 0), (width, 0), (width, height), (0, height))))
    new_width = math.ceil(max(xs)) - math.floor(min(xs))
    new_height = math.ceil(max(ys)) - math.floor(min(ys))
    m[2], m[5] = apply(-(new_width - width) / 2.0, -(new_height - height) / 2.0)
    return (new_width, new_height), m


def rotate_page(grey, angle, pool=None, bands=4, thicken=False):
    """grey.rotate(angle, BICUBIC, expand=True, fillcolor=255), then with `thicken` its 3 x 3
    minimum. With a thread pool the output is made in horizontal bands at once (Pillow's
    transform runs without the interpreter lock), each band thickened with a row of its
    neighbours; a band's own matrix may round a pixel one grey level off."""
    from PIL import Image
    (width, height), m = rotation(grey.size, angle)
    if pool is None or height < 8 * bands:
        turned = grey.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=255)
        return minimum_3x3(turned) if thicken else turned
    rows = [(i * height // bands, (i + 1) * height // bands) for i in range(bands)]
    reach = 1 if thicken else 0

    def band(top, bottom):
        above, below = max(0, top - reach), min(height, bottom + reach)
        shifted_matrix = (m[0], m[1], m[2] + m[1] * above, m[3], m[4], m[5] + m[4] * above)
        part = grey.transform((width, below - above), Image.AFFINE, shifted_matrix, resample=Image.BICUBIC,
                              fillcolor=255)
        if thicken:
            part = leptonica_filtered(part, ("minimum",))[0]
        return part.crop((0, top - above, width, bottom - above))

    page = Image.new("L", (width, height), 255)
    for (top, _), part in zip(rows, pool.map(lambda r: band(*r), rows)):
        page.paste(part, (0, top))
    return page


def resize_page(grey, size, pool=None, bands=4):
    """grey.resize(size, LANCZOS); with a thread pool in horizontal bands at once (Pillow's
    resampling runs without the interpreter lock). Each band maps its own share of the page, so a
    pixel may come out one grey level off where the band's scale rounds differently."""
    from PIL import Image
    width, height = size
    bands = max(1, min(bands if pool is not None else 1, height // 8))
    if bands == 1:
        return grey.resize(size, Image.LANCZOS)
    rows = [(i * height // bands, (i + 1) * height // bands) for i in range(bands)]
    ratio = grey.height / height

    def band(top, bottom):
        return grey.resize((width, bottom - top), Image.LANCZOS, box=(0, top * ratio, grey.width, bottom * ratio))

    page = Image.new("L", size, 255)
    for (top, _), part in zip(rows, pool.map(lambda r: band(*r), rows)):
        page.paste(part, (0, top))
    return page


def clean_page(image, pool=None):
    """Grey, denoised and straightened: what tesseract reads best. With a thread pool the
    straightening uses it."""
    from PIL import Image, ImageOps
    if image.getexif().get(0x0112, 1) != 1:  # turned as its camera says (else no copy is made)
        image = ImageOps.exif_transpose(image)
    if image.mode in ("RGBA", "LA", "PA") or (image.mode == "P" and "transparency" in image.info):
        background = Image.new("RGBA", image.size, (255, 255, 255, 255))
        background.alpha_composite(image.convert("RGBA"))
        image = background
    grey = image if image.mode == "L" else image.convert("L")
    darkest, lightest = grey.getextrema()
    if darkest == lightest:
        return grey
    noisy = noisy_paper(grey)
    # Speckle and sensor noise go before tesseract binarises; thin serif strokes break up when
    # binarised, so a little more ink (the minimum) keeps each character whole. The minimum comes
    # after the straightening, or in the median's own pass when the page stays as it is.
    if noisy:
        # A noisy page with text lines taller than tesseract needs is first brought down to that
        # height: resampling averages much of the noise away, it reads better, and every later
        # step costs less. (A clean page keeps its pixels: there it gains nothing.)
        angle, line = page_geometry(grey, pool)
        if line > NOISY_LINE_HEIGHT * 1.1:
            scale = max(0.5, NOISY_LINE_HEIGHT / line)
            grey = resize_page(grey, (max(1, round(grey.width * scale)), max(1, round(grey.height * scale))), pool)
        if abs(angle) < 0.1:
            return filters_3x3_started(grey, ("median", "minimum"), pool)()[1]
        grey = median_3x3(grey, pool)
    else:
        # The skew is measured meanwhile (on a clean page the median leaves the rows where they
        # are); the minimum of the unturned median is thrown away if the page must be turned.
        denoised = filters_3x3_started(grey, ("median", "minimum"), pool)
        angle = page_geometry(grey)[0]
        grey, thickened = denoised()
        if abs(angle) < 0.1:
            return thickened
    return rotate_page(grey, angle, pool, thicken=True)


# ---- recognition ----

def join_words(words):
    text = ""
    for word in words:
        if text and text[-1].isascii() and text[-1].isalnum() and word[0].isascii() and word[0].isalnum():
            text += " "
        text += word
    return text


class Word:
    __slots__ = ("line", "left", "top", "width", "height", "confidence", "text")

    def __init__(self, line, box, confidence, text):
        self.line = line
        self.left, self.top, self.width, self.height = box
        self.confidence = confidence
        self.text = text


def parse_words(tsv):
    """The recognised words in reading order, each with its line, box and confidence (0..1)."""
    words = []
    for row in tsv.splitlines():
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5":
            continue
        text = cols[11].strip()
        try:
            conf = float(cols[10])
            line = (int(cols[2]), int(cols[3]), int(cols[4]))
            box = tuple(int(cols[i]) for i in range(6, 10))
        except ValueError:
            continue
        if not text or conf < 0:
            continue
        words.append(Word(line, box, min(max(conf / 100.0, 0.0), 1.0), text))
    return words


def assemble(words):
    """Lines of words in reading order and the mean word confidence (0..1)."""
    lines, order = {}, []
    for word in words:
        if word.line not in lines:
            lines[word.line] = []
            order.append(word.line)
        lines[word.line].append(word.text)
    scores = [word.confidence for word in words]
    blocks, last_block = [], None
    for key in order:
        line = join_words(lines[key])
        if key[0] != last_block:
            blocks.append([])
            last_block = key[0]
        blocks[-1].append(line)
    text = "\n\n".join("\n".join(block) for block in blocks)
    return text, (sum(scores) / len(scores) if scores else 0.0)


def parse_tsv(tsv):
    return assemble(parse_words(tsv))


def has_han(text):
    # Radicals, kana and ideographs; CJK punctuation such as 《 （ is no reason to keep a word.
    return any(0x2E80 <= ord(c) <= 0x2FDF or 0x3040 <= ord(c) <= 0x9FFF or 0xF900 <= ord(c) <= 0xFAFF
               or ord(c) >= 0x20000 for c in text)


def english_doubts(words):
    """The unsure words that hold Latin letters or digits and no Chinese character (the English
    model would make Latin letters of it)."""
    return [word for word in words
            if word.confidence < ENGLISH_LOOK_BELOW and any(c.isascii() and c.isalnum() for c in word.text)
            and not has_han(word.text) and word.width > 0 and word.height > 0][:ENGLISH_LOOK_MAX_WORDS]


def doubt_strip(image, doubts):
    """The doubtful words cut out of the page and stacked one under another on white, with the
    strip's row range of each; a little of the page around each word keeps its edges whole
    without taking in the next word."""
    from PIL import Image
    crops = []
    for word in doubts:
        side, above = max(4, word.height // 5), max(4, word.height // 2)
        box = (max(0, word.left - side), max(0, word.top - above),
               min(image.width, word.left + word.width + side), min(image.height, word.top + word.height + above))
        if box[2] > box[0] and box[3] > box[1]:
            crops.append((word, image.crop(box)))
    gap = 30
    width = max((crop.width for _, crop in crops), default=0) + 2 * gap
    height = sum(crop.height + gap for _, crop in crops) + gap
    if not crops or width * height > MAX_PIXELS:
        return None, []
    strip = Image.new("L", (width, height), 255)
    rows, top = [], gap
    for word, crop in crops:
        strip.paste(crop.convert("L"), (gap, top))
        rows.append((word, top, top + crop.height))
        top += crop.height + gap
    return strip, rows


# ---- the recogniser: libtesseract in this process ----

TESSERACT_LIBRARY = "libtesseract.so.5"
PSM_AUTO, PSM_SINGLE_BLOCK = 3, 6
# tesseract reads a page on up to four OpenMP threads, whose waits for each other spin. Where
# fewer processors are free than it has threads, the spinning ones take the turns of those they
# wait for: a page read in 1.1 s on one thread took 17 s on four with one processor free. So the
# reading takes at most the processors the rest of the machine leaves free (one kept for this
# engine's other threads), chosen when the library is loaded, since OpenMP reads its limit then.
READING_THREADS = 4

_library = None


def installed_library():
    """libtesseract, with leptonica beside it; raises when either is missing."""
    lib = tesseract_library()
    if lib is None or leptonica() is None:
        raise RuntimeError("tesseract 未安装")
    return lib


def reading_threads(cpus, running):
    """The OpenMP threads for a reading with `cpus` processors of which `running` threads,
    this one among them, are running or waiting to run."""
    free = cpus - max(0, running - 1)
    return max(1, min(READING_THREADS, free - 1))


def limit_reading_threads():
    """Caps OpenMP's threads by the processors free now, unless the user has capped them."""
    if "OMP_THREAD_LIMIT" in os.environ:
        return
    try:
        cpus = len(os.sched_getaffinity(0))
        with open("/proc/loadavg", "rb") as loadavg:
            running = int(loadavg.read(256).split()[3].split(b"/")[0])
    except (OSError, ValueError, IndexError):
        return
    threads = reading_threads(cpus, running)
    os.environ["OMP_THREAD_LIMIT"] = str(threads)
    if PROFILE:
        log("reading threads %d (%d processors, %d running)" % (threads, cpus, running))


def tesseract_library():
    """libtesseract through ctypes, whose calls run without the interpreter lock; None when it
    cannot be loaded."""
    global _library
    if _library is None:
        import ctypes
        limit_reading_threads()
        try:
            lib = ctypes.CDLL(TESSERACT_LIBRARY)
        except OSError:
            return None
        handle, text, num = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        for name, args, result in (
                ("TessBaseAPICreate", [], handle),
                ("TessBaseAPIDelete", [handle], None),
                ("TessBaseAPIEnd", [handle], None),
                ("TessBaseAPIInit3", [handle, text, text], num),
                ("TessBaseAPISetVariable", [handle, text, text], num),
                ("TessBaseAPISetPageSegMode", [handle, num], None),
                ("TessBaseAPISetImage", [handle, text, num, num, num, num], None),
                ("TessBaseAPIRecognize", [handle, handle], num),
                ("TessBaseAPIGetTsvText", [handle, num], handle),
                ("TessDeleteText", [handle], None)):
            function = getattr(lib, name)
            function.argtypes, function.restype = args, result
        _library = lib
    return _library


class Recogniser:
    """One libtesseract instance with its languages loaded, used by one thread at a time."""

    def __init__(self, lib, tessdata, languages):
        self.lib, self.handle = lib, lib.TessBaseAPICreate()
        if not self.handle or lib.TessBaseAPIInit3(self.handle, tessdata.encode(), languages.encode()) != 0:
            self.close()
            raise RuntimeError("tesseract 无法载入 %s 识别数据" % languages)
        lib.TessBaseAPISetVariable(self.handle, b"preserve_interword_spaces", b"1")

    def close(self):
        if self.handle:
            self.lib.TessBaseAPIEnd(self.handle)
            self.lib.TessBaseAPIDelete(self.handle)
            self.handle = None

    def read(self, page, psm=PSM_AUTO):
        """The words of `page`, a greyscale Pillow image (libtesseract copies its pixels)."""
        import ctypes
        lib = self.lib
        lib.TessBaseAPISetImage(self.handle, page.tobytes(), page.width, page.height, 1, page.width)
        lib.TessBaseAPISetPageSegMode(self.handle, psm)
        if lib.TessBaseAPIRecognize(self.handle, None) != 0:
            raise RuntimeError("tesseract 识别失败")
        tsv = lib.TessBaseAPIGetTsvText(self.handle, 0)
        if not tsv:
            return []
        try:
            return parse_words(ctypes.string_at(tsv).decode("utf-8", "replace"))
        finally:
            lib.TessDeleteText(tsv)


class Job:
    """One call run by a Pool; result() waits for it and raises what it raised."""

    def __init__(self, function, args):
        import threading
        self.function, self.args, self.value, self.error = function, args, None, None
        self.finished = threading.Event()

    def run(self):
        try:
            self.value = self.function(*self.args)
        except BaseException as exc:  # handed to whoever waits for the result
            self.error = exc
        self.finished.set()

    def result(self):
        self.finished.wait()
        if self.error is not None:
            raise self.error
        return self.value

    def exception(self):
        self.finished.wait()
        return self.error


class Pool:
    """A few threads for the engine's background work (model loads, a page's bands). It stands in
    for concurrent.futures, whose import (logging and more) costs 20 ms of every run."""

    def __init__(self, workers):
        import queue
        import threading
        self.jobs = queue.SimpleQueue()
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(workers)]
        for thread in self.threads:
            thread.start()

    def work(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            job.run()

    def submit(self, function, *args):
        job = Job(function, args)
        self.jobs.put(job)
        return job

    def map(self, function, items):
        return [job.result() for job in [self.submit(function, item) for item in items]]

    def shutdown(self):
        for _ in self.threads:
            self.jobs.put(None)
        for thread in self.threads:
            thread.join()


class TesseractEngine:
    def __init__(self, wait=True):
        """Loads the library and the models in the background; with `wait`, returns only once
        the library has loaded (without, the first reading raises what loading it raised)."""
        self.tessdata = tessdata_folder()
        if not self.tessdata:
            raise RuntimeError("tesseract 缺少 chi_sim、chi_tra 或 eng 识别数据")
        limit_reading_threads()  # before any thread can load OpenMP (Pillow links it as well)
        # The library, two model loads and the page's bands.
        self.pool = Pool(6)
        self.ahead = None  # the next page's clean-up, started when first needed
        # libtesseract and its 50 libraries load while the page's Pillow is imported.
        self.library = self.pool.submit(installed_library)
        self.recognisers = {}
        # The first reading's model loads while the page is decoded and cleaned; the English one
        # after it (it is needed only once the page is read), so the two never contend with the
        # clean-up for the processor together.
        self.recogniser(FIRST_READING)
        self.recogniser(ENGLISH_LOOK, after=FIRST_READING)
        # The program reads what Pillow cannot decode; the engine, like its dependency report,
        # counts as installed only with it. (Looked up once the models are loading.)
        self.program = tesseract_program()
        try:
            if not self.program:
                raise RuntimeError("tesseract 未安装")
            if wait:
                self.library.result()
        except BaseException:
            self.close(free=True)
            raise

    def recogniser(self, languages, after=None):
        """The instance for `languages` (loaded in the background once the load for `after` has
        ended, waited for on first use)."""
        if languages not in self.recognisers:
            before = self.recognisers.get(after)

            def load():
                if before is not None:
                    before.finished.wait()
                return Recogniser(self.library.result(), self.tessdata, languages)

            self.recognisers[languages] = self.pool.submit(load)
        return self.recognisers[languages]

    def close(self, free=False):
        if ENDS_AFTER_REPLY and not free:
            return  # the system takes the models back faster than tesseract frees them (15 ms)
        if self.ahead is not None:
            self.ahead.shutdown()
        self.pool.shutdown()
        for loading in self.recognisers.values():
            if loading.exception() is None:
                loading.result().close()
        self.recognisers = {}

    def read_words(self, page, languages, psm=PSM_AUTO):
        return self.recogniser(languages).result().read(page, psm)

    def run_program(self, data, languages):
        """tesseract's own program on encoded image bytes (a file Pillow cannot decode)."""
        import subprocess
        run = subprocess.run(
            [self.program, "stdin", "stdout", "--tessdata-dir", self.tessdata, "-l", languages,
             "-c", "preserve_interword_spaces=1", "tsv"],
            input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TESSERACT_TIMEOUT, check=False)
        if run.returncode != 0:
            raise RuntimeError("tesseract 退出码 %d: %s" % (run.returncode,
                                                         run.stderr.decode("utf-8", "replace").strip()[-500:]))
        return parse_words(run.stdout.decode("utf-8", "replace"))

    def english_look(self, page, words):
        """The words with each doubtful Latin word replaced by the English model's surer reading."""
        strip, rows = doubt_strip(page, english_doubts(words))
        if strip is None:
            return words
        found = {id(word): [] for word, _, _ in rows}
        for seen in self.read_words(strip, ENGLISH_LOOK, PSM_SINGLE_BLOCK):
            middle = seen.top + seen.height / 2.0
            for word, top, bottom in rows:
                if top <= middle < bottom:
                    found[id(word)].append(seen)
                    break
        for word, _, _ in rows:
            seen = found[id(word)]
            confidence = sum(s.confidence for s in seen) / len(seen) if seen else 0.0
            if seen and confidence > word.confidence:
                word.text, word.confidence = join_words([s.text for s in seen]), confidence
        return words

    def read_encoded(self, data):
        """Text and confidence of an image file Pillow cannot decode, read by tesseract itself."""
        text, confidence = assemble(self.run_program(data, FIRST_READING))
        if text.strip() and confidence >= SECOND_READING_BELOW:
            return text, confidence
        second = assemble(self.run_program(data, SECOND_READING))
        return second if second[0].strip() and second[1] > confidence else (text, confidence)

    def read_page(self, page):
        """Text and confidence of a cleaned page: simplified first (its unsure Latin words looked
        at again by the English model), traditional if unsure."""
        with timed("reading " + FIRST_READING):
            words = self.read_words(page, FIRST_READING)
        with timed("English look"):
            words = self.english_look(page, words)
        text, confidence = assemble(words)
        if text.strip() and confidence >= SECOND_READING_BELOW:
            return text, confidence
        with timed("reading " + SECOND_READING):
            second = assemble(self.read_words(page, SECOND_READING))
        return second if second[0].strip() and second[1] > confidence else (text, confidence)

    def predict(self, image):
        """Text and confidence of one page image (a Pillow image)."""
        with timed("clean-up"):
            page = clean_page(image, self.pool)
        return self.read_page(page)

    def start_cleaning(self, image):
        """The clean-up of a page image, begun on a thread of its own (its bands on the pool)."""
        if self.ahead is None:
            self.ahead = Pool(1)

        def clean():
            with timed("clean-up"):
                return clean_page(image, self.pool)

        return self.ahead.submit(clean)

    def read_cleaned(self, cleaning):
        """As recognise_image, for a page whose clean-up start_cleaning began."""
        text, confidence = self.read_page(cleaning.result())
        text = text.strip()
        return (text, confidence) if text else ("", 0.0)


def build_engine():
    return TesseractEngine()


def recognise_image(engine, image):
    text, confidence = engine.predict(image)
    text = text.strip()
    return (text, confidence) if text else ("", 0.0)


def image_frames(image):
    frames = getattr(image, "n_frames", 1) or 1
    for index in range(min(frames, MAX_FRAMES)):
        try:
            image.seek(index)
        except (OSError, EOFError, SyntaxError) as exc:
            raise Unreadable("damaged_image", "图片文件不完整或已损坏") from exc
        if image.width * image.height > MAX_PIXELS:
            raise Unreadable("image_too_large", "图片像素超过安全上限: %dx%d" % (image.width, image.height))
        # Pillow decodes on first use: a file cut short in transfer fails here, not at its header.
        try:
            frame = image.copy()
        except (OSError, SyntaxError) as exc:
            raise Unreadable("damaged_image", "图片文件不完整或已损坏") from exc
        yield frame


# ---- modes ----

def warmup():
    import base64
    import io
    engine = build_engine()
    try:
        from PIL import Image
        image = Image.open(io.BytesIO(base64.b64decode(SELF_TEST_PNG)))
        text, confidence = recognise_image(engine, image)
    finally:
        engine.close()
    if not text:
        raise RuntimeError("识别引擎自检图未识别到文字")
    return {"success": True, "ocr_ready": True, "engine": "tesseract", "text": text, "confidence": confidence}


def image_pages(path, progress):
    """Texts and confidences of each frame; a file Pillow cannot decode goes to tesseract as it is."""
    engine = TesseractEngine(wait=False)  # its library and models load while Pillow decodes
    try:
        from PIL import Image
        Image.MAX_IMAGE_PIXELS = MAX_PIXELS
        try:
            image = Image.open(path)
        except Image.DecompressionBombError as exc:
            raise Unreadable("image_too_large", "图片像素超过安全上限") from exc
        except Exception as exc:
            log("Pillow cannot read the image, tesseract reads it unchanged: %s" % exc)
            engine.library.result()  # an engine without its library reads nothing
            progress.report(0, 1)
            with open(path, "rb") as raw:
                read = [engine.read_encoded(raw.read())]
            progress.report(1)
            return read
        with image:
            frames = min(getattr(image, "n_frames", 1) or 1, MAX_FRAMES)
            progress.report(0, frames)
            read = []
            for frame in image_frames(image):
                read.append(recognise_image(engine, frame))
                progress.report(len(read))
            return read
    finally:
        engine.close()


def extract_image(path, progress):
    texts, scores = [], []
    try:
        for text, confidence in image_pages(path, progress):
            text = text.strip()
            if text:
                texts.append(text)
                scores.append(confidence)
    except Unreadable:
        raise
    except Exception as exc:  # the engine failed, which another run may not
        log("tesseract failed: %s" % exc)
        return {"success": True, "text": "", "file_type": "image", "engine": "none"}
    if not texts:
        raise Unreadable("no_text", "图片中没有识别到文字")
    text = "\n\n".join(texts)
    return {"success": True, "text": text, "file_type": "image", "engine": "tesseract" if text else "none",
            "confidence": sum(scores) / len(scores) if scores else 0.0, "ocr_performed": True,
            "review_needed": True, "warnings": ["图片 OCR 结果建议人工复核"]}


def render_zoom(page):
    """The scale from points to pixels a scanned page is rendered at."""
    points = max(page.rect.width * page.rect.height, 1.0)
    zoom = min(RENDER_DPI / 72.0, (MAX_PIXELS / points) ** 0.5)
    try:
        images = page.get_image_info()
    except Exception:
        return zoom
    if len(images) != 1:
        return zoom
    x0, y0, x1, y1 = images[0]["bbox"]
    covered = max(0.0, x1 - x0) * max(0.0, y1 - y0)
    if covered < 0.9 * points:
        return zoom
    # Pixels per point over the image's area, whichever way the page turns it.
    native = (images[0]["width"] * images[0]["height"] / covered) ** 0.5
    # A pixel's rounding either way still counts as the scan's resolution.
    if (NATIVE_DPI_FROM - 1) / 72.0 <= native < zoom:
        return native
    return zoom


def extract_pdf(path, progress):
    import fitz
    from PIL import Image
    blocks, scores, engines, warnings = [], [], [], []
    engine, ocr_performed, review_needed = None, False, False
    broken = getattr(fitz, "FileDataError", None)
    try:
        document = fitz.open(path)
    except Exception as exc:
        if broken is not None and isinstance(exc, broken):
            raise Unreadable("damaged_pdf", "PDF 文件已损坏，无法打开") from exc
        raise
    if document.needs_pass:
        document.close()
        raise Unreadable("encrypted", "PDF 文件已加密")
    pages = document.page_count

    def prepared(index):
        """The page's text layer and, for a scanned page, its clean-up started in the background.
        PyMuPDF is used on this thread only."""
        nonlocal engine
        page = document.load_page(index)
        layer = page.get_text("text").strip()
        if len(layer) >= MIN_TEXT_LAYER:
            return layer, None
        if engine is None:
            engine = build_engine()
        zoom = render_zoom(page)
        with timed("rendering page %d" % (index + 1)):
            pixmap = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csGRAY, alpha=False)
            image = Image.frombytes("L", (pixmap.width, pixmap.height), pixmap.samples)
        return layer, engine.start_cleaning(image)

    try:
        progress.report(0, pages)
        # The next page is rendered and cleaned while tesseract reads this one.
        upcoming = prepared(0) if pages else None
        for page_index in range(pages):
            if page_index:
                progress.report(page_index)
            layer, cleaning = upcoming
            upcoming = prepared(page_index + 1) if page_index + 1 < pages else None
            if cleaning is None:
                blocks.append(layer)
                scores.append(0.9)
                engines.append("pymupdf")
                continue
            ocr_performed = True
            text, confidence = engine.read_cleaned(cleaning)
            if text:
                blocks.append(text)
                scores.append(confidence)
                engines.append("tesseract")
            elif layer:
                blocks.append(layer)
                scores.append(0.5)
                engines.append("pymupdf")
                review_needed = True
                warnings.append("第 %d 页文本较少且 OCR 未补充内容，请人工复核" % (page_index + 1))
            else:
                blocks.append("[本页未识别到文字，请人工复核]")
                scores.append(0.0)
                engines.append("tesseract")
                review_needed = True
                warnings.append("第 %d 页未识别到文字，请人工复核" % (page_index + 1))
    finally:
        document.close()
        if engine is not None:
            engine.close()
    # Each page of a longer document under a heading of its own, so a passage can be found by page.
    if pages > 1:
        blocks = ["### 第 %d 页\n\n%s" % (index + 1, block) for index, block in enumerate(blocks)]
    distinct = sorted(set(engines))
    engine_name = "+".join(distinct) if distinct else "none"
    if ocr_performed:
        file_type = "mixed_pdf" if "pymupdf" in engine_name else "scanned_pdf"
    else:
        file_type = "pdf"
    return {"success": True, "text": "\n\n".join(blocks), "file_type": file_type, "engine": engine_name,
            "confidence": sum(scores) / len(scores) if scores else 0.0, "ocr_performed": ocr_performed,
            "review_needed": review_needed, "warnings": warnings}


def extract(path, progress_path=""):
    if not os.path.isfile(path):
        return {"success": False, "error": "文件不存在: %s" % path}
    started = time.monotonic()
    suffix = os.path.splitext(path)[1].lower()
    progress = PageProgress(progress_path)
    if suffix == ".pdf":
        try:
            result = extract_pdf(path, progress)
        except Unreadable as exc:
            return {"success": False, "error": str(exc), "error_code": exc.code}
        except Exception as exc:
            return {"success": False, "error": "PDF 解析失败: %s" % exc}
        progress.report(progress.pages)
    elif suffix in IMAGE_SUFFIXES:
        try:
            result = extract_image(path, progress)
        except Unreadable as exc:
            return {"success": False, "error": str(exc), "error_code": exc.code}
    else:
        return {"success": False, "error": "OCR 不支持该格式: %s" % suffix}
    if not result["text"].strip():
        return {"success": False, "error": "OCR 未识别到文本"}
    result["processing_time_ms"] = int((time.monotonic() - started) * 1000)
    return result


def main(argv):
    try:
        sys.stdout.reconfigure(encoding="utf-8")
    except Exception:
        pass
    if len(argv) < 2:
        emit({"success": False, "error": "用法: ocr_agent.py status | warmup | auto <file> [<progress file>]"})
        return 2
    try:
        if argv[1] == "status" and len(argv) == 2:
            emit(status())
            return 0
        if argv[1] == "warmup" and len(argv) == 2:
            emit(warmup())
            return 0
        if argv[1] == "auto" and len(argv) in (3, 4):
            result = extract(argv[2], argv[3] if len(argv) == 4 else "")
            emit(result)
            return 0 if result["success"] else 1
        emit({"success": False, "error": "无效命令"})
        return 2
    except Exception as exc:
        emit({"success": False, "error": str(exc)})
        return 1


if __name__ == "__main__":
    ENDS_AFTER_REPLY = True
    code = main(sys.argv)
    sys.stdout.flush()
    sys.stderr.flush()
    # The reply is out: the system frees the rest faster than the interpreter's own tear-down.
    os._exit(code)
