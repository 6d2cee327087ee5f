/*
 * Fills the App's method table for the side panels by passing the App to one registrar per panel
 * area, each declared in its own header; no state is kept here.
 */
#include "desktop/shell/panel_methods.h"

#include "desktop/shell/tab_commands.h"
#include "desktop/shell/tab_mcp.h"
#include "desktop/shell/tab_memory.h"
#include "desktop/shell/tab_skills.h"
#include "desktop/shell/tab_status.h"
#include "desktop/shell/workspace_attach.h"
#include "desktop/shell/workspace_changes.h"
#include "desktop/shell/workspace_files.h"

namespace vusk::desktop {

void registerPanelMethods(App& app) {
  registerWorkspaceMethods(app);
  registerWorkspaceChangesMethods(app);
  registerAttachmentMethods(app);
  registerTabStatusMethods(app);
  registerCommandMethods(app);
  registerMCPMethods(app);
  registerMemoryMethods(app);
  registerSkillMethods(app);
}

}  // namespace vusk::desktop
