# Writes OUT, a C++ file holding the OCR runtime's files byte for byte (the engine script, its
# requirements list, the two self-test programs), so the program carries them and writes them
# into the runtime folder itself. Run at build time: cmake -DSRC=… -DOUT=… -P this file.
set(body "// Generated from desktop/materials/ocr_engine/; not edited by hand.\n#include \"desktop/materials/material_ocr_runtime.h\"\n\nnamespace vusk::desktop {\nnamespace {\n\n")
set(funcs "")
# Each self-test program is the shared sandbox followed by its own part.
foreach(pair IN ITEMS "ocr_agent.py=embeddedMaterialOCRScript" "requirements.txt=pinnedMaterialOCRRequirements"
                      "selftest_sandbox.py+dependency_selftest.py=embeddedMaterialOCRDependencyProgram"
                      "selftest_sandbox.py+readiness_selftest.py=embeddedMaterialOCRReadinessProgram")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 files)
  list(GET parts 1 func)
  string(REPLACE "+" ";" files "${files}")
  set(hex "")
  foreach(file IN LISTS files)
    file(READ "${SRC}/${file}" part HEX)
    string(APPEND hex "${part}")
  endforeach()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char k_${func}[] = {${bytes}0};\n")
  string(APPEND funcs "std::string_view ${func}() { return {reinterpret_cast<const char*>(k_${func}), ${size}}; }\n")
endforeach()
string(APPEND body "\n}  // namespace\n\n${funcs}\n}  // namespace vusk::desktop\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
