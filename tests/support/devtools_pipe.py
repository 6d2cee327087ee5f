"""Headless Chromium driven over its DevTools pipe, for the tests that load a page in a real
browser (the desktop page's tests, the terminal's served page). Chromium reads commands from
descriptor 3 and writes answers to descriptor 4, NUL-separated.
"""
import json
import os
import signal
import subprocess
import time


class Chromium:
    def __init__(self, chromium, profile, extra_args=()):
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()

        def child_fds():
            # Through fresh copies, so that neither end is overwritten by the other's move.
            read_end, write_end = os.dup(to_r), os.dup(from_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--no-first-run", *extra_args, "about:blank"],
            pass_fds=(3, 4), preexec_fn=child_fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_r)
        os.close(from_w)
        os.set_blocking(from_r, False)
        self.to_w, self.from_r = to_w, from_r
        self.pending = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, deadline=None):
        """The result of one command; `deadline` (time.monotonic) defaults to 30 s from now."""
        if deadline is None:
            deadline = time.monotonic() + 30
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while time.monotonic() < deadline:
            while b"\0" in self.pending:
                raw, self.pending = self.pending.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            try:
                chunk = os.read(self.from_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("chromium closed its pipe")
                self.pending += chunk
            except BlockingIOError:
                time.sleep(0.01)
        raise TimeoutError(method)

    def kill(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
