// The fill tool: one form in, one new DOCX inside the write roots out.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/filecas/filecas.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/pleading.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kFillDescription =
    "用权威 Word 模板生成「要素式诉状/起诉状/申请书」，按字段填充并严格保留模板的表格、字体、排版（绝不转成 "
    "markdown）。先用 list_pleading_templates 选定 template（模板名），再传 fields（文本字段→值，如 "
    "{\"原告.姓名\":\"张三\"}）与 checkboxes（复选框组→选中项，如 {\"原告.性别\":\"男\"}）。输出 .docx 到 "
    "output_path（默认须位于当前工作区；其他目录需由用户配置 allow_write）。字段名见各模板的 "
    "text_keys/checkbox_groups。";

// The property names here must match the keys DecodeFill reads. Only template and output_path are
// required, in step with ReadStringMap, which accepts a missing fields or checkboxes object.
constexpr std::string_view kFillSchema =
    R"json({"type":"object","properties":{"template":{"type":"string","description":"模板名（list_pleading_templates 返回的名称，如 \"离婚纠纷民事起诉状\"）。"},"fields":{"type":"object","additionalProperties":{"type":"string"},"description":"文本字段→值的对象，键用模板的 text_keys（如 \"原告.姓名\"、\"facts.完整表述\"）。未提供的字段会留空。"},"checkboxes":{"type":"object","additionalProperties":{"type":"string"},"description":"复选框组→选中项，键用 checkbox_groups 的组名（如 \"原告.性别\":\"男\"）。"},"output_path":{"type":"string","description":"输出 .docx 的工作区内路径；工作区外路径仅在用户配置 allow_write 后可用。"}},"required":["template","output_path"]})json";

// The JSON key "template" is a C++ keyword, so its member is called template_name.
struct FillArgs {
  std::string template_name;
  PleadingValues fields;
  PleadingValues checkboxes;
  std::string output_path;
};

// A missing or null object leaves `out` as it was. A null value inside the object is skipped, so
// that field counts as not provided, while a number or a boolean is an error naming the key, such
// as "fields.age: expected a string".
Status ReadStringMap(const json::Value& obj, std::string_view key, PleadingValues& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error::New(fmt::format("{}: expected an object", key));
  for (auto v = it->begin(); v != it->end(); ++v) {
    if (v->is_null()) continue;
    if (!v->is_string()) return Error::New(fmt::format("{}.{}: expected a string", key, v.key()));
    out[v.key()] = v->get<std::string>();
  }
  return {};
}

Result<FillArgs> DecodeFill(std::string_view args) {
  json::Value obj = VUSK_TRY(ParseArgs(args));
  FillArgs a;
  VUSK_TRY(ReadString(obj, "template", a.template_name));
  VUSK_TRY(ReadStringMap(obj, "fields", a.fields));
  VUSK_TRY(ReadStringMap(obj, "checkboxes", a.checkboxes));
  VUSK_TRY(ReadString(obj, "output_path", a.output_path));
  return a;
}

// An empty HOME counts as unset and falls through to the password database. An empty result means
// that no home is known, which expandUserPath tests for.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// "~" and "~/rest" against the home directory; without one, the path made absolute against the
// working directory (kept as it is when even that fails).
std::string expandUserPath(const std::string& p) {
  const std::string home = HomeDir();
  if (home.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return p;
    // The tilde stays as an ordinary path component here: in /w, "~/a.docx" becomes "/w/~/a.docx".
    return fileutil::CleanPath(std::string(buf) + "/" + p);
  }
  if (p == "~") return home;
  // Relies on the caller passing only "~" or a path starting with "~/": substr(2) drops those two
  // characters, so with home /home/u, "~/x/a.docx" gives "/home/u/x/a.docx". An empty string would
  // make substr throw.
  return fileutil::CleanPath(home + "/" + p.substr(2));
}

bool EndsWithDocx(const std::string& p) {
  // The length test must come first, since size() - 5 would wrap around for a shorter path. Case
  // is ignored, so "A.DOCX" passes.
  return p.size() >= 5 && ToLowerASCII(p.substr(p.size() - 5)) == ".docx";
}

// Execute and ArtifactPaths both derive the target through outputPath and check it with confine,
// so the path reported for a call is the one it writes. Keep the two in step.
class FillPleadingTemplate final : public tool::Tool, public tool::ArtifactReporter {
 public:
  FillPleadingTemplate(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kFillDescription); }
  std::string Name() const override { return "fill_pleading_template"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kFillSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto decoded = DecodeFill(args);
    if (!decoded.ok()) return Error::Wrap("fill_pleading_template: invalid args", decoded.error());
    const FillArgs& a = *decoded;
    // Trimming serves only this test for the template name. The lookup below uses the name
    // untrimmed, so surrounding spaces make it miss the index.
    if (TrimSpace(a.template_name).empty() || TrimSpace(a.output_path).empty()) {
      return Error::New("fill_pleading_template: template 和 output_path 必填");
    }
    auto index = loadPleadingIndex();
    if (!index.ok()) return Error::Wrap("fill_pleading_template", index.error());
    auto entry = index->find(a.template_name);
    if (entry == index->end()) {
      return Error::New(fmt::format(
          "fill_pleading_template: 未找到模板 {}，请先用 list_pleading_templates 查名称",
          Quote(a.template_name)));
    }
    const std::string form = fileutil::CleanPath(pleadingTemplatesDir() + "/" + entry->second.File);
    const std::string out = outputPath(a.output_path);
    // Checked before the form is opened, so a target outside the roots fails without any filling
    // or new folder.
    if (auto s = confine(roots_, out); !s.ok()) {
      return Error::Wrap("fill_pleading_template", s.error());
    }
    // The whole document is built in memory first. A form that cannot be filled therefore leaves
    // neither a folder nor a file behind.
    auto bytes = fillDocxPlaceholders(form, a.fields, a.checkboxes);
    if (!bytes.ok()) return Error::Wrap("fill_pleading_template", bytes.error());
    if (auto s = mkdirParent(roots_, out); !s.ok()) {
      return Error::Wrap("fill_pleading_template: 建目录失败", s.error());
    }
    const tool::CallContext confined = confinedContext(ctx, roots_);
    if (auto s = filecas::GuardedWrite(confined.guard, out, *bytes, 0644); !s.ok()) {
      return Error::Wrap("fill_pleading_template: 写文件失败", s.error());
    }
    return fmt::format("已用模板「{}」生成 Word 文书：{}（表格与字体已保留原模板格式）。",
                       a.template_name, out);
  }

  // Writes nothing and looks only at output_path: a call with an unknown template still reports
  // its path here, though Execute will reject it.
  Result<std::vector<std::string>> ArtifactPaths(std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string output;
    if (auto s = ReadString(*parsed, "output_path", output); !s.ok()) return InvalidArgs(s.error());
    if (TrimSpace(output).empty()) return Error::New("output_path is required");
    const std::string out = outputPath(output);
    VUSK_TRY(confine(roots_, out));
    return std::vector<std::string>{out};
  }

 private:
  std::string outputPath(const std::string& raw) const {
    std::string p(TrimSpace(raw));
    // Only the user's own home is expanded. "~bob/a" goes to resolveIn like any other name.
    if (p == "~" || p.rfind("~/", 0) == 0) {
      p = expandUserPath(p);
    } else {
      p = resolveIn(work_dir_, p);
    }
    // The suffix is added, not swapped: "claim.doc" becomes "claim.doc.docx", and "claim.DOCX"
    // stays unchanged.
    if (!EndsWithDocx(p)) p += ".docx";
    return p;
  }

  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr MakeFillPleadingTemplate(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<FillPleadingTemplate>(std::move(roots), std::move(workDir));
}

tool::ToolPtr NewFillPleadingTemplate() { return MakeFillPleadingTemplate({}, {}); }

tool::ToolPtr BindFillPleadingTemplate(const Workspace& ws, const std::vector<std::string>& roots) {
  // The roots and the folder are copied into the tool, so it does not depend on `ws` or `roots`
  // living on.
  return MakeFillPleadingTemplate(roots, ws.Dir);
}

}  // namespace vusk::builtin
