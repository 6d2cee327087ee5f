// The ways people address a party by name without writing it whole: 林姐, 周总, 小林, 老周,
// 欧阳总. In a chat export or her own message they say who it is as plainly as the full name, so
// the guard holds them too, each with the party's pseudonym (当事人甲总 would say nothing the
// pseudonym does not).
#pragma once

#include <vector>

#include "internal/caseregister/register.h"
#include "internal/outbound/outbound.h"

namespace vusk::caseregister {

// The forms of address of every selected person of the register, each with its pseudonym; a
// form two of them share ("林总" for 林晓燕 and 林建国) with both, bracketed
// ("[当事人甲或当事人乙]", which her files get back as "[林晓燕或林建国]"). None that is a name of
// the register already, none that is a common word (老师, 小时, 老路), and for the words a form
// begins ("周总结", "林总计"), the word itself kept as it is.
std::vector<outbound::Term> FormsOfAddress(const Register& reg);

}  // namespace vusk::caseregister
