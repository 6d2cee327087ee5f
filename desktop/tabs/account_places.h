// What keeps one desktop account's conversations to its own, wherever a controller of it is
// built (a tab's controller in the program, its `vusk serve` child): the places they may not
// reach, the folder of its "我的通用说明" and saved memories, and the settings file naming its
// knowledge base. Two lawyers sharing one computer login share none of these; the terminal's own
// memory and knowledge base stay the login's.
//
//   AccountPlaces places = accountPlaces(deployment_dir, key);
//   applyAccountPlaces(places, &options);            // a controller built here
//   putAccountPlacesEnv(places, &child_environment);  // a child that builds its own
#pragma once

#include <string>
#include <vector>

#include "internal/boot/assembly.h"
#include "internal/config/child_env.h"

namespace vusk::desktop {

struct AccountPlaces {
  std::vector<std::string> hidden;  // boot::Options::HiddenPlaces
  std::string memoryDir;
  std::string knowledgeBaseSettings;
};

// accounts/<key>/memory and accounts/<key>/knowledge-base.json below the desktop's folder; empty
// for a key that is no account's.
std::string accountMemoryDir(const std::string& deployment_desktop_dir, const std::string& account_key);
std::string accountKnowledgeBaseSettings(const std::string& deployment_desktop_dir, const std::string& account_key);

// The account's places, its memory folder made (0700) and its knowledge base chosen when it has
// none yet (ensureAccountKnowledgeBase). Hidden: the desktop's and the program's own folders
// (desktopHiddenPlaces), every other account's knowledge base and the login's, unless it is this
// account's too (a folder two lawyers share on purpose), and every other account's case folders.
AccountPlaces accountPlaces(const std::string& deployment_desktop_dir, const std::string& account_key);
// The chat bots' conversations: no account's, so every account's knowledge base and case folders
// are hidden and they have no knowledge base of their own.
AccountPlaces botPlaces(const std::string& deployment_desktop_dir);

void applyAccountPlaces(const AccountPlaces& places, boot::Options* options);
void putAccountPlacesEnv(const AccountPlaces& places, config::StringMap* env);

// The knowledge-base folder each account's settings name, by account key (accounts without one
// left out).
std::vector<std::pair<std::string, std::string>> accountKnowledgeBases(const std::string& deployment_desktop_dir);

// Whether `folder` is the knowledge base of another account of this computer than the one whose
// settings file `kb` is: choosing it shares it.
bool knowledgeBaseOfAnotherAccount(std::string_view kb, const std::string& folder);

// Chooses the account's knowledge base when its settings name none: the login's earlier one while
// no other account has one (the computer's only lawyer keeps her notes on upgrade), else
// ~/Documents/VUSKHalvane知识库 2 (3, …), a folder no account uses. Writes the settings (0600).
Status ensureAccountKnowledgeBase(const std::string& deployment_desktop_dir, const std::string& account_key);

}  // namespace vusk::desktop
