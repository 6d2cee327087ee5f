// The tool-call identifiers of one answer, each given out once. A model that repeats an
// identifier would otherwise leave several results under one name: the conversation pairs a
// result with the wrong call, and providers refuse it on every later request.
#pragma once

#include <set>
#include <string>

namespace vusk::provider {

class CallIDs {
 public:
  // `id` when this answer has not used it yet, else `id` with the first free "_2", "_3", …
  std::string Claim(std::string id) {
    if (id.empty()) return id;
    std::string unique = id;
    for (int n = 2; used_.count(unique) > 0; n++) unique = id + "_" + std::to_string(n);
    used_.insert(unique);
    return unique;
  }

 private:
  std::set<std::string> used_;
};

}  // namespace vusk::provider
