// Automatic topic titles: a short title drawn from what the lawyer first asked, so a new
// conversation is not left as "新的会话" in the project tree.
//
//   topicTitleFromText("  请帮我起草一份借款合同。 ")  // "请帮我起草一份借款合同"
#pragma once

#include <string>
#include <string_view>

namespace vusk::desktop {

// At most this many code points, then "…".
inline constexpr size_t kAutoTopicTitleRunes = 18;

// Blanks collapsed, marks and brackets trimmed from both ends, cut to 18 code points (trailing
// punctuation dropped) plus "…"; empty for nothing left or for "新的会话".
std::string topicTitleFromText(std::string_view text);
// The task of a hand-off, the composer's prefixes removed, attachment references dropped, then
// topicTitleFromText.
std::string topicTitleFromUserInput(std::string_view input);
// A case page's analysis or legal workflow request names itself in words ("案件梳理：证据目录",
// "法律工作流：举证计划") wherever the conversation is named, never by its first line (a marker
// with a digest); "" for any other text. Its beginning is enough, so a preview cut short is named too.
std::string casePageRequestTitle(std::string_view text);
// The first user message of a session file through topicTitleFromUserInput (empty when that
// cleans to nothing, or when there is none). Reads at most 32 MiB, only a regular file.
std::string topicTitleFromSession(const std::string& path);
// The layouts that show one conversation at a time.
bool singleSurfaceLayoutStyle(std::string_view style);

}  // namespace vusk::desktop
