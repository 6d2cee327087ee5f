

_report = {"success": False, "dependencies_ready": False, "engine_ready": False, "models_ready": False,
           "ocr_ready": False}
try:
    import base64
    import fitz  # noqa: F401
    import PIL.Image
    import PIL.ImageFilter  # noqa: F401
    _report["dependencies_ready"] = True
    _engine = _load_engine(sys.argv[1])
    with _captured():
        _ocr = _engine.build_engine()
    if not callable(getattr(_ocr, "predict", None)):
        raise RuntimeError("OCR engine unavailable")
    _report["engine_ready"] = True
    _image = PIL.Image.open(io.BytesIO(base64.b64decode(_engine.SELF_TEST_PNG))).convert("RGB")
    with _captured():
        _text, _confidence = _ocr.predict(_image)
    if not _text.strip():
        raise RuntimeError("OCR model self-test failed")
    _report.update(models_ready=True, ocr_ready=True, success=True)
except Exception:
    pass
_reply(_report)
