# Self-test of the Halvane OCR engine: the engine script named by the first argument is loaded as
# a module inside a sandbox that allows no network, no file writes and no programs but the
# recogniser's own call, and one JSON line is printed.
import contextlib
import io
import json
import os
import shutil
import sys

os.environ["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin"
for _name in ("BASH_ENV", "ENV", "CDPATH"):
    os.environ.pop(_name, None)

_PADDLE_DATASET = os.path.normpath(os.path.join(os.path.expanduser("~"), ".cache", "paddle", "dataset"))
_makedirs = os.makedirs


def _guarded_makedirs(name, mode=0o777, exist_ok=False):
    if os.path.normpath(os.fspath(name)) == _PADDLE_DATASET:
        return
    _makedirs(name, mode, exist_ok)


os.makedirs = _guarded_makedirs

# Warnings of the recogniser's own children go to descriptor 2, never into the reply.
_null = os.open(os.devnull, os.O_WRONLY)
os.dup2(_null, 2)
os.close(_null)

_TESSERACT = shutil.which("tesseract") or ""
_CPU_PROBE = ["/bin/sh", "-c", "cat /proc/cpuinfo | grep -i avx"]
_LAUNCH = ("subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork", "os.forkpty",
           "pty.spawn", "os.startfile")
_MUTATION = ("os.chmod", "os.chown", "os.link", "os.mkdir", "os.remove", "os.rename", "os.rmdir", "os.symlink",
             "os.truncate", "shutil.copyfile", "shutil.copymode", "shutil.copystat")
_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC


def _allowed_launch(event, args):
    if event != "subprocess.Popen":
        return False
    executable, argv, cwd, env = args
    argv = [os.fspath(a) if isinstance(a, (str, bytes, os.PathLike)) else a for a in argv]
    if cwd is None and env is None and executable == "/bin/sh" and argv == _CPU_PROBE:
        return True
    # The recogniser itself, reading the page from its standard input.
    return (cwd is None and bool(_TESSERACT) and executable == _TESSERACT and len(argv) > 2
            and argv[0] == _TESSERACT and argv[1:3] == ["stdin", "stdout"])


def _audit(event, args):
    if event.startswith("socket."):
        raise PermissionError("network disabled during OCR status")
    if event in _LAUNCH and not _allowed_launch(event, args):
        raise PermissionError("process launch disabled during OCR status")
    if event in _MUTATION:
        raise PermissionError("filesystem mutation disabled during OCR status")
    if event == "open":
        path, mode, flags = args
        if isinstance(path, int) or path is None:
            return  # an inherited or just-made pipe, no file
        writing = (isinstance(mode, str) and any(c in mode for c in "wax+")) or (
            isinstance(flags, int) and flags & _WRITE_FLAGS)
        if writing and os.fspath(path) != os.devnull:
            raise PermissionError("file writes disabled during OCR status")


sys.addaudithook(_audit)


@contextlib.contextmanager
def _captured():
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        yield


def _load_engine(path):
    import importlib.util
    try:
        spec = importlib.util.spec_from_file_location("_halvane_ocr_engine", path)
        module = importlib.util.module_from_spec(spec)
        with _captured():
            spec.loader.exec_module(module)
    except Exception as exc:
        raise RuntimeError("OCR source unavailable") from exc
    return module


def _reply(report):
    sys.stdout.write(json.dumps(report, separators=(",", ":")) + "\n")
    sys.stdout.flush()
