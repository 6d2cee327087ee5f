#!/usr/bin/env python3
# Writes a gzip-compressed tar archive: make_tar.py OUT ENTRIES_JSON. Each entry has "name" and
# "type" (file, dir, symlink, hardlink), with "data" or "source" (a file to copy) for files,
# "link" for links and "mode" (default 0644, folders 0755). Names are written as given.
import io
import json
import sys
import tarfile

out, spec = sys.argv[1], json.load(open(sys.argv[2]))
with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    for e in spec:
        info = tarfile.TarInfo(e["name"])
        kind = e.get("type", "file")
        data = b""
        if kind == "file":
            data = open(e["source"], "rb").read() if "source" in e else e.get("data", "").encode()
            info.size = len(data)
            info.mode = e.get("mode", 0o644)
        elif kind == "dir":
            info.type = tarfile.DIRTYPE
            info.mode = e.get("mode", 0o755)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["link"]
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = e["link"]
        tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
