// The bound methods of a tab's side panels: workspace files, git, attachments and exports,
// status views, slash commands, tool servers, memory and provider key, and skills.
#pragma once

namespace vusk::desktop {

class App;

void registerPanelMethods(App& app);

}  // namespace vusk::desktop
