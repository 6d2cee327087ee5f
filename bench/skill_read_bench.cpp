// Read of one skill name walks every root again (it runs at every dispatch): 400 skills spread
// over four roots, plus the fifty built-ins.
#include <benchmark/benchmark.h>

#include <sstream>

#include "internal/builtinskills/builtinskills.h"
#include "internal/skill/skill.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_SkillRead(benchmark::State& state) {
  vusk::testing::TempDir dir;
  const char* roots[] = {"proj/.vusk/skills", "proj/.agents/skills", "custom",
                         "home/.vusk/skills"};
  for (int i = 0; i < 400; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    dir.Write(std::string(roots[i % 4]) + "/" + name + "/SKILL.md",
              "---\ndescription: 审查合同条款 " + name + "\n---\nBody of " + name + "\n");
  }
  std::ostringstream warnings;
  vusk::skill::Store store({
      .HomeDir = (dir / "home").string(),
      .ProjectRoot = (dir / "proj").string(),
      .CustomPaths = {(dir / "custom").string()},
      .Stderr = &warnings,
      .Builtins = vusk::builtinskills::BuiltinSkills,
  });
  for (auto _ : state) benchmark::DoNotOptimize(store.Read("skill-399"));
}
BENCHMARK(BM_SkillRead)->Unit(benchmark::kMillisecond);

}  // namespace
