/*
 * Turns a tab's scope, workspace root and topic title into one fixed Chinese prompt block. The
 * case name is taken from the root and falls back to the folder's own name, and both it and the
 * session title are bounded before they are quoted as JSON strings.
 */
#include "desktop/cases/case_ai_context.h"

#include <limits.h>
#include <unistd.h>

#include "desktop/cases/case_profile.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {

std::string boundedCaseAIContextValue(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::string out(TrimSpace(spaced));
  size_t count = 0;
  // `i` moves in bytes while `count` moves in decoded characters, so 200 three-byte characters are
  // cut at byte 480, between two characters. The cut can leave a trailing blank, hence the second
  // trim.
  for (size_t i = 0; i < out.size(); ++count) {
    if (count == 160) return std::string(TrimSpace(std::string_view(out).substr(0, i)));
    i += DecodeRune(out, i).second;
  }
  return out;
}

std::string caseHostContextPrompt(std::string_view scope, std::string_view workspace_root,
                                  std::string_view topic_title) {
  if (TrimSpace(scope) != "project") return "";
  std::string root(TrimSpace(workspace_root));
  if (root.empty()) return "";
  // A relative root is resolved against the working directory; if getcwd fails, it stays relative.
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) root = fileutil::CleanPath(std::string(cwd) + "/" + root);
  }
  std::string name = caseProfileProjectLabel(root);
  if (TrimSpace(name).empty()) name = fileutil::Base(root);
  name = boundedCaseAIContextValue(name);
  std::string session = boundedCaseAIContextValue(topic_title);
  if (session.empty()) session = "案件主会话";
  return "# 当前案件归属（VUSKHalvane本机可信元数据）\n\n- 案件名称：" + json::QuoteString(name) +
         "\n- 当前会话：" + json::QuoteString(session) +
         "\n- 会话范围：本案件\n\n"
         "本会话以及在同一案件下新建的其他会话都属于上述案件。用户询问“这是哪个案件”时，应直接依据案件名称回答。"
         "案件名称只用于确认归属，不是案情、证据或法律结论。不得因为已绑定案件就声称掌握尚未读取的事实；"
         "需要案情内容时，只能按用户请求使用当前案件工作区内可用的本机材料和结构化数据。案件卷宗不会因该绑定自动上传。"
         "右侧的案件工作台、本案团队、案件事项与材料入口使用同一案件归属。";
}

}  // namespace vusk::desktop
