

_engine = _load_engine(sys.argv[1])
with _captured():
    _report = _engine.status()
_reply(_report)
