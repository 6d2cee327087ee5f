// Timing marks of the page, for the benches that time what a lawyer feels (a new tab, a tab
// switch, the first text of an answer, a search) through the real window. Only a program started
// with VUSK_PAGE_TIMING_FILE naming a file records them: its page gets a flag in its head
// (pageTimingScript), and each mark the page then makes (NotePageTiming: a name and the wall-clock
// time in milliseconds) is appended to that file as one line "NAME MS". Without the variable the
// page's marks are a test of that flag and nothing more, and the method writes nothing.
//
//   const std::string script = authInjectScript() + pageTimingScript();   // once, in main
#pragma once

#include <string>

#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// "<script>window.__VUSK_TIMING__=true;</script>" when the variable names a file, else empty.
std::string pageTimingScript();
// One mark appended to `file` (none: nothing written); a name is a few lower-case words joined
// by "-", a time a finite number.
Status notePageTiming(const std::string& file, const json::Value& args);
void registerPageTimingMethods(App& app);

}  // namespace vusk::desktop
