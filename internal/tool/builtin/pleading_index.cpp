// The template folder, its index file and the listing tool.

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/pleading.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kListDescription =
    "列出内置的权威「要素式诉状/起诉状/申请书」Word 模板（来自最高人民法院/人民法院在线服务，共约67种，"
    "覆盖民事/执行/行政/刑事自诉/知识产权/公益诉讼国家赔偿/海事）。当用户需要起诉状、申请书等诉讼文书时，"
    "先用本工具查可用模板，再用 fill_pleading_template 按字段填充——务必使用这些 Word 模板，不要手写 "
    "markdown 版本（模板含规范的表格与字体）。可选按 category 或关键词 query 过滤。";

constexpr std::string_view kListSchema =
    R"json({"type":"object","properties":{"query":{"type":"string","description":"可选关键词，按模板名称模糊过滤，如 \"离婚\"、\"民间借贷\"、\"行政处罚\"。"},"category":{"type":"string","description":"可选类别过滤：民事|执行|行政|刑事|知识产权|公益诉讼|国家赔偿|海事 等。"}}})json";

// The index, never waited on (a FIFO) nor read without end (/dev/zero).
Result<std::string> ReadWholeFile(const std::string& path) {
  // The limit is 16 << 20 = 16777216 bytes, that is 16 MiB.
  return fileutil::ReadRegularFile(path, {.max_bytes = size_t{16} << 20});
}

// A missing or null key succeeds and leaves `out` as it was, so a form without boxes needs no such
// entry. ReadStringList looks its list up by key, hence each group's value is put under "v" in a
// throwaway object; the wrapped error then names the real group, for example
// "checkbox_groups.原告.性别".
Status ReadGroups(const json::Value& obj, std::map<std::string, std::vector<std::string>>& out) {
  auto it = obj.find("checkbox_groups");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error::New("checkbox_groups: expected an object");
  for (auto g = it->begin(); g != it->end(); ++g) {
    std::vector<std::string> options;
    json::Value holder = json::Value::object();
    holder["v"] = g.value();
    if (auto s = ReadStringList(holder, "v", options); !s.ok()) {
      return Error::Wrap("checkbox_groups." + g.key(), s.error());
    }
    out[g.key()] = std::move(options);
  }
  return {};
}

// Stops at the first field that fails. Just the five names below are looked up, so other keys in
// an entry are ignored rather than refused.
Result<pleadingIndexEntry> DecodeEntry(const json::Value& v) {
  if (!v.is_object()) return Error::New("expected an object");
  pleadingIndexEntry e;
  VUSK_TRY(ReadString(v, "file", e.File));
  VUSK_TRY(ReadString(v, "category", e.Category));
  VUSK_TRY(ReadStringList(v, "text_keys", e.TextKeys));
  VUSK_TRY(ReadGroups(v, e.CheckboxGroups));
  VUSK_TRY(ReadStringList(v, "required", e.Required));
  return e;
}

// Keeps no state between calls: the setting and the index are read again in each Execute, so an
// edited index shows up in the next listing.
class ListPleadingTemplates final : public tool::Tool {
 public:
  std::string Description() const override { return std::string(kListDescription); }
  std::string Name() const override { return "list_pleading_templates"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kListSchema); }

  tool::CallResult Execute(const tool::CallContext&, std::string_view args) const override {
    std::string query, category;
    // Arguments that do not parse are not an error here: both filters stay empty and the whole
    // index is listed.
    if (auto parsed = ParseArgs(args); parsed.ok()) {
      (void)ReadString(*parsed, "query", query);
      (void)ReadString(*parsed, "category", category);
    }
    // Trimming lets " 民事 " match 民事, and turns a filter of blanks alone into no filter.
    query = std::string(TrimSpace(query));
    category = std::string(TrimSpace(category));
    auto index = loadPleadingIndex();
    if (!index.ok()) return Error::Wrap("list_pleading_templates", index.error());
    std::string lines;
    int count = 0;
    for (const auto& [name, entry] : *index) {  // std::map: ascending byte order
      // Both filters must hold, each as a substring test on bytes. Query "申请书" alone would keep
      // 强制执行申请书 and 行政处罚复议申请书; adding category "执行" leaves the first.
      if (!query.empty() && name.find(query) == std::string::npos) continue;
      if (!category.empty() && entry.Category.find(category) == std::string::npos) continue;
      lines += fmt::format("• {} （类别:{}）必填字段: {}\n", name, entry.Category,
                           Join(entry.Required, "、"));
      ++count;
    }
    // No match is a successful result, not an error; its text suggests calling again without
    // filters.
    if (count == 0) return "未找到匹配的诉状模板。可不带过滤再查全部。";
    return fmt::format("共 {} 个匹配模板（用 fill_pleading_template 填充，template 传模板名）:\n{}",
                       count, lines);
  }
};

}  // namespace

// An unset variable and one of blanks alone both give "", which loadPleadingIndex reports as not
// configured.
std::string pleadingTemplatesDir() {
  const char* v = std::getenv("VUSK_PLEADING_TEMPLATES");
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

// All or nothing: the first entry that fails to decode fails the load, with its template name in
// the error, so callers never get part of an index.
Result<PleadingIndex> loadPleadingIndex() {
  const std::string dir = pleadingTemplatesDir();
  if (dir.empty()) return Error::New("要素式诉状模板未配置（VUSK_PLEADING_TEMPLATES 未设置）");
  auto raw = ReadWholeFile(dir + "/template_index.json");
  if (!raw.ok()) return Error::Wrap("读取模板索引失败", raw.error());
  auto fail = [](const Error& e) { return Error::Wrap("解析模板索引失败", e); };
  auto doc = json::Parse(*raw, {.allow_duplicate_keys = true});
  if (!doc.ok()) return fail(doc.error());
  // The loop below takes a template name from each key, so an array or a bare value at the top is
  // turned away first.
  if (!doc->is_object()) return fail(Error::New("the index is not a JSON object"));
  PleadingIndex out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto entry = DecodeEntry(it.value());
    if (!entry.ok()) return fail(Error::Wrap(it.key(), entry.error()));
    out[it.key()] = std::move(entry).value();
  }
  return out;
}

tool::ToolPtr NewListPleadingTemplates() { return std::make_shared<ListPleadingTemplates>(); }

}  // namespace vusk::builtin
