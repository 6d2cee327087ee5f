// A thin RAII layer over the SQLite C API for the knowledge index: one connection, prepared
// statements with bound parameters only, and errors as values carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace vusk::knowledgeindex {

// Bytes bound as a BLOB, never read as text.
struct SqlBlob {
  std::string bytes;
};
// A pointer handed to a function of ours through a parameter (SQL sees NULL); `type` names what
// it points to, and only a function asking for that type gets it.
struct SqlPointer {
  void* pointer;
  const char* type;
};
using SqlValue = std::variant<int64_t, std::string, SqlBlob, SqlPointer>;

// The code of errors that say the database file is not one or is malformed.
inline constexpr char kDamagedDatabaseCode[] = "KB_DATABASE_DAMAGED";

// Whether an error says the database file is damaged: SQLite's corrupt or not-a-database codes,
// or a message saying corrupt or malformed.
bool IsDamaged(const Error& err);

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Status Bind(const std::vector<SqlValue>& values);
  // Resets and binds `values`, ready for Step: for statements run many times.
  Status Reset(const std::vector<SqlValue>& values);
  // Resets, binds `values` and steps to the end: for statements run many times.
  Status RunWith(const std::vector<SqlValue>& values);
  // True while a row is ready; false at the end.
  Result<bool> Step();
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const;
  // The column's bytes, valid until the next step.
  std::string_view Bytes(int column) const;
  double Double(int column) const { return sqlite3_column_double(stmt_, column); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
  }
  Database(const Database&) = delete;
  ~Database() { sqlite3_close_v2(db_); }

  static Result<Database> Open(const std::string& path);
  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  // Runs `sql` with `values` to its end.
  Status Run(std::string_view sql, const std::vector<SqlValue>& values = {});
  // The first column of the first row as an integer (0 without rows).
  Result<int64_t> QueryInt(std::string_view sql, const std::vector<SqlValue>& values = {});
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vusk::knowledgeindex
