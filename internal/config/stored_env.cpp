/*
 * Keeps values in a mutex-guarded table that takes precedence over the process environment.
 * StoredEntry copies a value out while it holds the lock, and a name without an entry is the one
 * case in which envValue goes on to getenv. A removal is stored as an entry of its own, so it also
 * hides the environment's copy.
 */
#include "internal/config/stored_env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/config/child_env.h"

namespace vusk::config {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>, std::less<>> values;  // nullopt: removed
};

enum class StoredEnvState { kAbsent, kSet, kRemoved };

Table& StoredTable() {
  static Table* t = new Table;  // never destroyed: lookups may run during exit
  return *t;
}

// The table's entry for `name`; `value` is filled when it is set.
StoredEnvState StoredEntry(const std::string& name, std::string* value) {
  Table& t = StoredTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.values.find(name);
  if (it == t.values.end()) return StoredEnvState::kAbsent;
  if (!it->second) return StoredEnvState::kRemoved;
  if (value != nullptr) *value = *it->second;
  return StoredEnvState::kSet;
}

}  // namespace

void setStoredEnv(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  noteCredentialEnvName(name);
  Table& t = StoredTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.values.insert_or_assign(std::string(name), std::string(value));
}

void removeStoredEnv(std::string_view name) {
  if (name.empty()) return;
  Table& t = StoredTable();
  std::lock_guard<std::mutex> lock(t.mu);
  // Erasing the entry instead would make the name absent, and envValue would find the
  // environment's copy again.
  t.values.insert_or_assign(std::string(name), std::nullopt);
}

void forgetStoredEnv() {
  Table& t = StoredTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.values.clear();
}

std::optional<std::string> envValue(const std::string& name) {
  std::string v;
  switch (StoredEntry(name, &v)) {
    case StoredEnvState::kSet:
      // An empty stored value also ends the lookup: with "" in the table and "x" in the
      // environment the result is nullopt, not "x".
      if (v.empty()) return std::nullopt;
      return v;
    case StoredEnvState::kRemoved:
      return std::nullopt;
    case StoredEnvState::kAbsent:
      break;
  }
  const char* env = std::getenv(name.c_str());
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

bool envDefined(const std::string& name) {
  return StoredEntry(name, nullptr) != StoredEnvState::kAbsent ||
         std::getenv(name.c_str()) != nullptr;
}

}  // namespace vusk::config
