// The Python interpreter the OCR engine runs on, and the tests that decide whether it may be
// trusted: candidates, the trusted-file test (links, non-executables and swapped files refused),
// the version test (3.10 to 3.12), the private environment's own interpreter, the environments of
// the engine and its self-tests, and the two self-tests that load the engine script in a sandbox
// and report one JSON line.
//
// The engine recognises with Debian's tesseract (chi_sim, chi_tra, eng) and reads text layers
// with PyMuPDF; the dependency report names them `pdf_ready` and `tesseract_ready`.
//
// Invariant: every child starts from the program's environment without stored keys or tokens
// (config::ChildEnvironment), then the variables below; every child runs through
// runMaterialCommand with its own time-out and output cap.
//
//   auto python = VUSK_TRY(resolveMaterialOCRPython(ctx, source.root, /*env_only=*/true));
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::chrono::seconds kMaterialOCRVersionTimeout{5};
inline constexpr size_t kMaterialOCRVersionOutput = 4096;
inline constexpr std::chrono::seconds kMaterialOCRDependencyTimeout{90};
inline constexpr std::chrono::seconds kMaterialOCRReadinessTimeout{20};
inline constexpr size_t kMaterialOCRSelfTestOutput = 65536;
// Debian's interpreter: the base of a private environment, and the engine's interpreter (with
// the system's packages) while no installed runtime is ready.
inline constexpr char kMaterialOCRSystemPython[] = "/usr/bin/python3.11";
// Why no scan can be read while neither Debian's engine nor an installed one is usable.
inline constexpr char kMaterialOCRSystemEngineMissing[] =
    "本机文字识别不可用：需要 Debian 的 tesseract-ocr（含中文语言包）、PyMuPDF 与 Python 3.11，或安装专用识别环境";

// The dependency self-test's reply.
struct materialOCRStatusJSON {
  bool success = false, pdf_ready = false, tesseract_ready = false, ocr_ready = false;
};
// The readiness self-test's reply.
struct materialOCRReadinessJSON {
  bool success = false, dependencies_ready = false, engine_ready = false, models_ready = false, ocr_ready = false;
};
struct materialOCRDependencyOutcome {
  materialOCRStatusJSON reply;
  Status status;  // nothing only when every flag is true
};
struct materialOCRReadinessOutcome {
  materialOCRReadinessJSON reply;
  Status status;
};

// VUSK_MATERIAL_OCR_PYTHON, <R>/.venv/bin/python, python3.12 … python; blanks and repeats dropped.
std::vector<std::string> materialOCRPythonCandidates(std::string_view root);
// The candidate's absolute clean path when it is a regular, executable, non-link file that kept
// its identity while opened (inside R: reached through the runtime folder's handle).
Result<std::string> safeMaterialOCRPython(std::string_view root, std::string_view candidate);
// `--version` answers Python 3.10 to 3.12 within 5 s.
Status validateMaterialOCRPythonVersion(const Context& ctx, std::string_view python);
// With `env_only` only the environment's interpreter, after a passing dependency self-test;
// otherwise the first trusted candidate of a supported version.
Result<std::string> resolveMaterialOCRPython(const Context& ctx, std::string_view root, bool env_only);
// <R>/.venv/bin/python when it is a real, executable copy reached without links.
Result<std::string> materialOCRStatusPython(const materialOCRDirectory& runtime);

// The engine's environment: ours without stored keys, then the runtime's variables.
std::vector<std::string> materialOCRProcessEnv(std::string_view root);
// The self-tests' environment: the engine's, then HOME in the runtime and everything offline.
std::vector<std::string> materialOCRReadOnlyStatusEnv(std::string_view root);

materialOCRDependencyOutcome readMaterialOCRDependencyStatus(const Context& ctx, std::string_view root,
                                                             std::string_view python);
materialOCRReadinessOutcome readMaterialOCRReadinessStatus(const Context& ctx, std::string_view root,
                                                           std::string_view python);

// The interpreter an OCR run uses: the installed environment's when the ready marker is current,
// else Debian's interpreter with the system's packages, when it is a trusted file. Its version
// test and dependency self-test are still to pass (materialOCREngineSelfTest), which the engine
// may run beside. A failure names what the lawyer must do.
struct materialOCREngineChoice {
  std::string python;
  bool installed = false;  // the installed environment's interpreter
};
Result<materialOCREngineChoice> chooseMaterialOCREngineInterpreter(const Context& ctx, std::string_view root);
// The version test (3.10 to 3.12) and the dependency self-test of the chosen interpreter, the
// failure as the lawyer reads it.
Status materialOCREngineSelfTest(const Context& ctx, std::string_view root, const materialOCREngineChoice& choice);

}  // namespace vusk::desktop
