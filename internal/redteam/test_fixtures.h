// Shared fixtures of the red-team tests: a built material bundle (two sources, one with a
// partial redaction), a built legal bundle with one verified authority, five valid cards bound
// to both, and a child-process runner for the peers the tests check against (python3, openssl).
#pragma once

#include <string>
#include <vector>

#include "internal/redteam/domain.h"

namespace vusk::redteam::testing {

inline constexpr char kRunID[] = "run-1";
inline constexpr char kModel[] = "m-red";
inline constexpr char kProvider[] = "fake-provider";
inline constexpr char kLocator[] = "《中华人民共和国民法典》第五百七十七条";

SystemTime FixedTime();
FrozenMaterialBundle MaterialInput();  // filled in, not yet built
FrozenMaterialBundle MaterialFixture();
FrozenLegalAuthority AuthorityFixture();
FrozenLegalBundle LegalFixture();
// Five cards that pass every check; card 5 is a legal position citing the authority.
std::vector<AttackCard> CardsFixture(const FrozenMaterialBundle& material, const FrozenLegalBundle& legal);
std::string CardsArguments(const std::vector<AttackCard>& cards);  // {"cards":[...]}

struct Ran {
  int code = -1;
  std::string out;
};
// Runs a program (argv[0] searched on PATH) with a deadline; stdin from `input` when given.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace vusk::redteam::testing
