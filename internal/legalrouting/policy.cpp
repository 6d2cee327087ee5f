/*
 * Builds the policy text by filling a fixed five-line template from a route. The primary's
 * description, the connection rule and the fallback text are each prepared as a string first, then
 * put into the lines that have a placeholder, in order of appearance. The order of the slots and
 * that of the template lines therefore depend on each other and must change together.
 */
#include <string>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/legalrouting/legalrouting.h"

namespace vusk::legalrouting {

namespace {

constexpr std::string_view kDefaultConnectionRule =
    "若当前会话未暴露首要来源的连接器工具，或连接器已被用户在本会话停用，应立即使用下一已配置来源；"
    "不得调用不存在的工具，也不得把“工具未启用”伪装成检索结果。";

// Its placeholder takes the economy connection order.
constexpr std::string_view kEconomyConnectionRule =
    "当前是节省工具模式：每次准备使用一个配置来源（包括首要和备用来源）而其工具尚未暴露时，必须先调"
    "用 connect_tool_source（source=\"mcp\"）按需连接对应 "
    "server，再进行检索；连接顺序为：%"
    "s。不得因为尚未连接就跳过任何配置来源。只有连接后出现确定性鉴权/"
    "配额失败，或用户已在本会话明确停用该连接器，才切换下一个来源。";

// The policy's lines; each placeholder takes, in order, the primary source's description, the
// connection rule and the fallback text.
constexpr std::string_view kPolicyLines[] = {
    "【运行时法律调研来源策略（权威配置）】",
    "法律调研必须首先使用 "
    "%s。此顺序来自当前插件配置，优先于长期记忆、历史会话或用户旧偏好中的任何来源选择；不得为了遵循"
    "旧记忆而先查其他来源或重复检索。",
    "%s",
    "只有当首要来源明确返回鉴权/配额类确定性失败（HTTP "
    "401/403/429、unauthorized/forbidden、invalid token/credential、90001、remaining "
    "points、额度/余额/积分不足或 quota/balance/credit/funds exhausted）时，才立即切换到 "
    "%s。不得重试已经确定失败的来源，不得触发浏览器自动化。",
    "若所有已配置法律数据库都发生上述确定性失败，先检索本地知识库；如 web_fetch 已启用，或可通过 "
    "connect_tool_source "
    "启用，可用它读取官方公开网页，并明确标注“经公开网页检索，未经权威数据库核实”。普通无结果、网络"
    "瞬断或内容不匹配不等同于鉴权/配额失败，应如实说明，不得伪造来源或 URL。",
};

// Replaces the first "%s" of `line` by `value`.
std::string FillSlot(std::string_view line, std::string_view value) {
  // The inserted value is not scanned again, so a "%s" inside a server name stays as text and
  // can't take a later slot.
  std::string out(line);
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Treats a source without an entry and one with an empty list alike, as null, so a caller with a
// pointer may read front(). The pointer refers into `route` and is valid only while that list is
// unchanged.
const std::vector<std::string>* ServersOf(const Route& route, const Source& source) {
  auto it = route.Servers.find(source);
  return it == route.Servers.end() || it->second.empty() ? nullptr : &it->second;
}

std::string RouteSourceDescription(const Route& route, const Source& source) {
  std::string text = Label(source);
  if (const std::vector<std::string>* servers = ServersOf(route, source)) {
    text += "（已启用连接器：" + Join(*servers, "、") + "）";
  }
  return text;
}

std::string EconomyConnectionOrder(const Route& route) {
  // Primary first, then the fallbacks, so that the agent connects in the same order in which it
  // consults.
  std::vector<Source> order{route.Primary};
  order.insert(order.end(), route.Fallbacks.begin(), route.Fallbacks.end());
  std::vector<std::string> steps;
  for (const Source& source : order) {
    if (const std::vector<std::string>* servers = ServersOf(route, source)) {
      // One server per source is named, the first configured; Quote escapes quotes within the
      // name, as in name="a \"x\"".
      steps.push_back(Label(source) + " name=" + Quote(servers->front()));
    }
  }
  return Join(steps, " → ");
}

}  // namespace

std::string BuildPolicy(const Route& route, bool token_economy) {
  std::string connection_rule =
      token_economy ? FillSlot(kEconomyConnectionRule, EconomyConnectionOrder(route))
                    : std::string(kDefaultConnectionRule);
  // The local knowledge base closes the chain in both cases: alone without fallbacks, otherwise
  // after them, as in "威科先行(WK)（已启用连接器：w），再使用本地知识库".
  std::string fallback_text = "本地知识库";
  if (!route.Fallbacks.empty()) {
    std::vector<std::string> descriptions;
    for (const Source& source : route.Fallbacks) {
      descriptions.push_back(RouteSourceDescription(route, source));
    }
    fallback_text = Join(descriptions, "、") + "，再使用本地知识库";
  }
  // Same order as the placeholders in kPolicyLines: slot 0 goes to the second line, slot 1 to the
  // third and slot 2 to the fourth.
  const std::string slots[] = {RouteSourceDescription(route, route.Primary), connection_rule,
                               fallback_text};
  std::string policy;
  size_t next_slot = 0;
  for (size_t i = 0; i < std::size(kPolicyLines); ++i) {
    if (i > 0) policy += '\n';
    std::string_view line = kPolicyLines[i];
    // The slot index advances only on lines with a placeholder, so the first and last lines are
    // copied as they are.
    if (line.find("%s") != std::string_view::npos && next_slot < std::size(slots)) {
      policy += FillSlot(line, slots[next_slot++]);
    } else {
      policy += line;
    }
  }
  return policy;
}

}  // namespace vusk::legalrouting
