#!/usr/bin/python3
"""Builds the stand-ins of the OCR runtime's outside services for tests, into one folder:

  files/*.whl            small wheels under the five pinned names: the two Paddle packages and
                         PaddleX are a fake engine that always reads the same text; PyMuPDF and
                         Pillow are shims that load Debian's python3-fitz and python3-pil
  simple/                a PEP 503 index of those wheels (served over HTTP on 127.0.0.1)
  requirements.lock      the complete hash-locked requirements list of the five wheels
  uv-x86_64-unknown-linux-gnu.tar.gz
                         a stand-in for uv 0.11.33: "--version", and "pip install" handed to the
                         environment's own pip with --require-hashes (served over HTTPS)

Usage: material_ocr_fakes.py OUT-DIR
"""
import base64
import hashlib
import io
import os
import sys
import tarfile
import zipfile

# The text the fake engine reads from every image.
FAKE_TEXT = "测试引擎固定识别文字 HV202601"

PINNED = [
    ("PyMuPDF", "1.27.2.3"),
    ("Pillow", "12.2.0"),
    ("paddleocr", "3.7.0"),
    ("paddlepaddle", "3.3.1"),
    ("paddlex", "3.7.1"),
]

# Loads a Debian package in place of this shim, so that `import NAME` gives Debian's module.
DEBIAN_SHIM = '''"""Test shim: Debian's {name} stands in for the pinned wheel."""
import importlib.util as _util
import sys as _sys

_dir = "/usr/lib/python3/dist-packages/{name}"
_spec = _util.spec_from_file_location("{name}", _dir + "/__init__.py", submodule_search_locations=[_dir])
_module = _util.module_from_spec(_spec)
_sys.modules["{name}"] = _module
_spec.loader.exec_module(_module)
'''

PYMUPDF_ALIAS = '''"""Test shim: the newer module name of PyMuPDF, over Debian's fitz."""
import sys as _sys
import fitz as _fitz

_sys.modules["pymupdf"] = _fitz
'''

FAKE_PADDLEOCR = '''"""Test stand-in for PaddleOCR: every prediction reads one fixed line."""
import json
import os

FAKE_TEXT = {text!r}


def _dump_environment():
    # Where a test can see which environment the engine was started with. The self-tests refuse
    # every write; they only predict.
    folder = os.environ.get("XDG_CACHE_HOME", "")
    if not folder:
        return
    try:
        with open(os.path.join(folder, "fake-engine-env.json"), "w", encoding="utf-8") as out:
            json.dump(dict(os.environ), out)
    except (OSError, PermissionError):
        pass


class PaddleOCR:
    def __init__(self, **options):
        self.options = options

    def predict(self, image, **kwargs):
        _dump_environment()
        return [{{"rec_texts": [FAKE_TEXT], "rec_scores": [0.93]}}]

    ocr = predict
'''

FAKE_PADDLE = '''"""Test stand-in for PaddlePaddle."""
__version__ = "3.3.1"


def is_compiled_with_cuda():
    return False
'''

FAKE_PADDLEX = '''"""Test stand-in for PaddleX."""
__version__ = "3.7.1"
'''

UV_SCRIPT = r'''#!/bin/sh
# Test stand-in for uv 0.11.33: "--version", and "pip install --python P -r R" handed to the
# environment's own pip, every wheel checked against the hashes of R. The index is
# UV_DEFAULT_INDEX; pip's cache lives in UV_CACHE_DIR.
set -eu
if [ -n "${UV_CACHE_DIR:-}" ] && [ -d "${UV_CACHE_DIR}" ]; then
  env > "$UV_CACHE_DIR/test-uv-env"
fi
case "${1:-}" in
  --version)
    echo "uv 0.11.33 (test stand-in)"
    exit 0 ;;
  pip)
    shift
    [ "${1:-}" = install ] || { echo "test uv: only pip install" >&2; exit 2; }
    shift
    python=""
    requirements=""
    while [ $# -gt 0 ]; do
      case "$1" in
        --python) python="$2"; shift 2 ;;
        -r) requirements="$2"; shift 2 ;;
        --require-hashes) shift ;;
        *) echo "test uv: unknown argument $1" >&2; exit 2 ;;
      esac
    done
    [ -n "$python" ] && [ -n "$requirements" ] || { echo "test uv: --python and -r are needed" >&2; exit 2; }
    exec "$python" -m pip install --disable-pip-version-check --no-input --require-hashes --no-deps \
      --cache-dir "${UV_CACHE_DIR:-/nonexistent}/pip" \
      --index-url "${UV_DEFAULT_INDEX:?no index}" --trusted-host 127.0.0.1 -r "$requirements" ;;
  *)
    echo "test uv: unsupported command ${1:-}" >&2
    exit 2 ;;
esac
'''


def normalise(name):
    return name.lower().replace("_", "-").replace(".", "-")


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def wheel(name, version, files):
    """The bytes of a pure-Python wheel holding `files` (path -> text)."""
    dist = f"{name.replace('-', '_')}-{version}.dist-info"
    entries = {path: text.encode() for path, text in files.items()}
    entries[f"{dist}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: test stand-in\n".encode()
    entries[f"{dist}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: material_ocr_fakes\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in entries.items())
    record += f"{dist}/RECORD,,\n"
    entries[f"{dist}/RECORD"] = record.encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in entries.items():
            info = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def packages():
    return {
        "PyMuPDF": {"fitz/__init__.py": DEBIAN_SHIM.format(name="fitz"), "pymupdf/__init__.py": PYMUPDF_ALIAS},
        "Pillow": {"PIL/__init__.py": DEBIAN_SHIM.format(name="PIL")},
        "paddleocr": {"paddleocr/__init__.py": FAKE_PADDLEOCR.format(text=FAKE_TEXT)},
        "paddlepaddle": {"paddle/__init__.py": FAKE_PADDLE},
        "paddlex": {"paddlex/__init__.py": FAKE_PADDLEX},
    }


def uv_archive():
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        folder = tarfile.TarInfo("uv-x86_64-unknown-linux-gnu")
        folder.type = tarfile.DIRTYPE
        folder.mode = 0o755
        archive.addfile(folder)
        for name in ("uv", "uvx"):
            data = UV_SCRIPT.encode()
            info = tarfile.TarInfo(f"uv-x86_64-unknown-linux-gnu/{name}")
            info.size = len(data)
            info.mode = 0o755
            info.mtime = 1767225600
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def main(out):
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    os.makedirs(os.path.join(out, "simple"), exist_ok=True)
    contents = packages()
    lock = []
    links = []
    for name, version in PINNED:
        data = wheel(name, version, contents[name])
        filename = f"{name.replace('-', '_')}-{version}-py3-none-any.whl"
        with open(os.path.join(out, "files", filename), "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        lock.append(f"{name}=={version} --hash=sha256:{digest}\n")
        project = normalise(name)
        os.makedirs(os.path.join(out, "simple", project), exist_ok=True)
        with open(os.path.join(out, "simple", project, "index.html"), "w") as f:
            f.write(f'<!DOCTYPE html>\n<html><body>\n<a href="/files/{filename}#sha256={digest}">{filename}</a>\n</body></html>\n')
        links.append(f'<a href="/simple/{project}/">{project}</a>\n')
    with open(os.path.join(out, "simple", "index.html"), "w") as f:
        f.write("<!DOCTYPE html>\n<html><body>\n" + "".join(links) + "</body></html>\n")
    with open(os.path.join(out, "requirements.lock"), "w") as f:
        f.write("".join(lock))
    with open(os.path.join(out, "uv-x86_64-unknown-linux-gnu.tar.gz"), "wb") as f:
        f.write(uv_archive())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
