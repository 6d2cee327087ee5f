// A case folder as any conversation of this computer reads it, without the desktop: whether its
// redaction is on and the words its guard holds, from the files the desktop keeps in it (the
// settings, the register). Read beneath the folder through no link, each file capped.
//
// The desktop makes the register from the case's parsed materials and its name; a reader that
// cannot read those itself trusts the register only while it was made from the materials and
// the folder that are there now. A redacted case whose register is missing, damaged or behind
// them is an error in Chinese, said to the lawyer: her conversation sends nothing then.
//
//   caseregister::CaseFolder c = VUSK_TRY(caseregister::ReadCaseFolder(root));
//   if (c.settings.enabled) guard = std::make_shared<outbound::Guard>(c.terms);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/caseregister/register.h"
#include "internal/caseregister/settings.h"
#include "internal/outbound/outbound.h"

namespace vusk::caseregister {

inline constexpr std::string_view kParsedMaterialsFolder = "案件材料/解析结果";
// At most this many parsed materials are listed; a case with more is read as behind.
inline constexpr size_t kMaxParsedMaterials = 20000;

struct CaseFolder {
  std::string root;   // links resolved
  Settings settings;  // enabled false: the case is not redacted (or has no settings at all)
  Register reg;       // as stored; empty while redaction is off
  std::vector<outbound::Term> terms;  // the guard's words, from `reg`
};

// Whether `dir` is a case folder: it holds the redaction settings file (whatever they say).
bool HoldsCaseSettings(const std::string& dir);

// The case at `root` (absolute). Errors: the settings cannot be read; redaction is on and the
// register cannot be read, was never made, or is behind the parsed materials or the folder's name.
Result<CaseFolder> ReadCaseFolder(const std::string& root);

// The parsed materials of the case at `root` as the desktop lists them (a missing folder has
// none); errors when the folder cannot be read safely.
Result<std::vector<ParsedMaterial>> ListParsedMaterials(const std::string& root);

}  // namespace vusk::caseregister
