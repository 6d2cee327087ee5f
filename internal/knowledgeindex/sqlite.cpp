#include "internal/knowledgeindex/sqlite.h"

#include <utility>

namespace vusk::knowledgeindex {
namespace {

// The code of a failure that says the file itself is damaged, or "".
std::string DamageCode(sqlite3* db) {
  const int rc = db != nullptr ? (sqlite3_errcode(db) & 0xff) : SQLITE_NOMEM;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB ? std::string(kDamagedDatabaseCode) : std::string();
}

Error SqlError(sqlite3* db) {
  return Error::New(db != nullptr ? sqlite3_errmsg(db) : "out of memory", DamageCode(db));
}

}  // namespace

bool IsDamaged(const Error& err) {
  if (err.Has(kDamagedDatabaseCode)) return true;
  const std::string text = err.Text();
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

Status Statement::Bind(const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    int rc = 0;
    if (const auto* n = std::get_if<int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(stmt_, at, *n);
    } else if (const auto* b = std::get_if<SqlBlob>(&values[i])) {
      rc = sqlite3_bind_blob64(stmt_, at, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else if (const auto* p = std::get_if<SqlPointer>(&values[i])) {
      rc = sqlite3_bind_pointer(stmt_, at, p->pointer, p->type, nullptr);
    } else {
      const std::string& s = std::get<std::string>(values[i]);
      rc = sqlite3_bind_text64(stmt_, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqlError(db_);
  }
  return {};
}

Status Statement::Reset(const std::vector<SqlValue>& values) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Bind(values);
}

Status Statement::RunWith(const std::vector<SqlValue>& values) {
  VUSK_TRY(Reset(values));
  while (VUSK_TRY(Step())) {
  }
  return {};
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqlError(db_);
}

std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::Bytes(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  return p == nullptr ? std::string_view()
                      : std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<Database> Database::Open(const std::string& path) {
  Database db;
  // A connection has one user at a time (an open index owns it; a kept one sits unused), so the
  // library's own lock, taken and released in every call, only costs: a search makes thousands.
  const int rc = sqlite3_open_v2(path.c_str(), &db.db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) return SqlError(db.db_);
  sqlite3_busy_timeout(db.db_, 5000);
  // The connection is kept between searches (see OpenIndexAt): a page cache of 8 MiB holds the
  // pages a query reads most, the full-text index's structure among them, and the file is read
  // through a mapping of up to 2 GiB (the most the library allows), so a page that left the
  // cache is not copied in again from the file on every search.
  VUSK_TRY(db.Exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-8192; "
                   "PRAGMA mmap_size=2147418112"));
  return db;
}

Status Database::Exec(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error err = Error::New(message != nullptr ? message : sqlite3_errmsg(db_), DamageCode(db_));
    sqlite3_free(message);
    return err;
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return SqlError(db_);
  }
  return Statement(db_, stmt);
}

Status Database::Run(std::string_view sql, const std::vector<SqlValue>& values) {
  Statement stmt = VUSK_TRY(Prepare(sql));
  VUSK_TRY(stmt.Bind(values));
  while (VUSK_TRY(stmt.Step())) {
  }
  return {};
}

Result<int64_t> Database::QueryInt(std::string_view sql, const std::vector<SqlValue>& values) {
  Statement stmt = VUSK_TRY(Prepare(sql));
  VUSK_TRY(stmt.Bind(values));
  if (!VUSK_TRY(stmt.Step())) return int64_t{0};
  return stmt.Int(0);
}

}  // namespace vusk::knowledgeindex
