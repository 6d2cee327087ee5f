#include "desktop/panel_methods.h"

#include "desktop/tab_commands.h"
#include "desktop/tab_mcp.h"
#include "desktop/tab_memory.h"
#include "desktop/tab_skills.h"
#include "desktop/tab_status.h"
#include "desktop/workspace_attach.h"
#include "desktop/workspace_changes.h"
#include "desktop/workspace_files.h"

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
