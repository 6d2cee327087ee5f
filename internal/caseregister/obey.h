// What the conversations of a process obey of the redacted cases of this computer when no host
// hands it over: the terminal program's chat, one-shot runs, HTTP server, protocol server and
// bots. (The desktop reads the cases itself and hands each conversation it starts its case's
// guard and every other redacted case: LeaveToHost.)
//
// A conversation whose workspace is a redacted case's folder or lies inside one is that case's
// for redaction, whatever else it is: every model request of the process carries the case's
// pseudonyms and masks, no image goes, its outside tools refuse the case's words, its shell
// commands run without the network (unless she let them out) and the names the model was shown
// lead back to the files. Every other redacted case — one below the workspace, one the desktop's
// list of cases names anywhere — is handled as every other conversation handles it: its files
// reach the model only through its guard, its words are replaced in every request and refused
// outward, and shell commands and tool servers cannot see its folders.
//
// Read again before every model request (cheaply, by the files' identities and times), so a case
// switched on, changed or added meanwhile holds from the next request on. A redacted case whose
// register cannot be read (missing, damaged, behind its materials) stops its own conversations:
// the request fails with a Chinese reason and nothing is sent; another conversation reads none of
// its files. A list of cases that cannot be read stops every request.
//
//   bool own = caseregister::ObeyWorkspace(root);  // boot::Build, once per controller
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::caseregister {

// For the desktop and the conversations it starts: their host hands every guard over, and
// nothing here reads a case or installs anything. Call before the first controller is built.
void LeaveToHost();
bool LeftToHost();

// Adds `workspace` (absolute) to the workspaces of this process's conversations and installs
// what they obey now; whether a redacted case's folder holds it (its own case). Nothing when
// left to host (false).
bool ObeyWorkspace(const std::string& workspace);

// What the request check does: everything read again where it may have changed and installed;
// an error (in Chinese, naming the case) when a case the conversations obey cannot be read.
Status Refresh();

}  // namespace vusk::caseregister
