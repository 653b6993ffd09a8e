/*
 * Stores and lists LAN transfers, texts, trusted devices and settings through one SQLite
 * connection. Operations on the tables lock the store's mutex, run a short-lived Statement and
 * hand failures up as values; the free helpers take no lock and rely on their caller. One set of
 * column rules, read_tables, drives three things that must agree: the filters of the list queries,
 * the search for unreadable rows at open, and the statements that mend or remove such rows. Open
 * registers the text check before any of these is prepared, and writes the kept copy before it
 * changes a row.
 */
#include "lan_base/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <sqlite3.h>

#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "lan_base/text_messages.h"
#include "platform/set_aside.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace {

// Run at each open. IF NOT EXISTS leaves an existing table as it is, so a column added here does
// not reach a database made earlier. SQLite does not enforce the declared types strictly, and a
// TEXT PRIMARY KEY without NOT NULL may hold NULL, which is why the readers check types
// themselves. Texts are keyed by id and direction, so one id may occur once sent and once
// received.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS transfer_history (
    id            TEXT PRIMARY KEY,
    direction     TEXT NOT NULL,
    peer_alias    TEXT NOT NULL,
    peer_fingerprint TEXT NOT NULL,
    file_name     TEXT NOT NULL,
    size          INTEGER NOT NULL,
    state         TEXT NOT NULL,
    started_at    INTEGER,
    finished_at   INTEGER,
    avg_speed_bps INTEGER,
    save_path     TEXT
);

CREATE TABLE IF NOT EXISTS text_messages (
    id TEXT NOT NULL,
    direction TEXT NOT NULL,
    peer_alias TEXT NOT NULL,
    peer_fingerprint TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (id, direction)
);

CREATE TABLE IF NOT EXISTS trusted_devices (
    fingerprint TEXT PRIMARY KEY,
    alias       TEXT NOT NULL,
    platform    TEXT,
    first_seen  INTEGER,
    last_seen   INTEGER,
    auto_accept INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS lan_settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";

// The message belongs to the connection's latest call, so this must run before another SQLite call
// on `db` replaces it.
std::unexpected<LanError> sqlite_error(sqlite3* db) { return lan_fail(LanErrorKind::kSqlite, sqlite3_errmsg(db)); }

using Param = std::variant<std::monostate, std::string_view, std::int64_t>;

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare is only remembered here; bind reports it. So bind must come before step, even
  // for a statement without parameters.
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The first value goes to ?1, the second to ?2 and so on. A number used twice in the SQL takes
  // one value here.
  LanStatus bind(std::initializer_list<Param> params) {
    if (rc_ != SQLITE_OK) return sqlite_error(db_);
    int index = 1;
    for (const Param& p : params) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(p)) {
        rc = sqlite3_bind_null(stmt_, index);
      } else if (const auto* text = std::get_if<std::string_view>(&p)) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string need not outlive this
        // call. The length is passed, so the text needs no terminating NUL.
        rc = sqlite3_bind_text64(stmt_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(p));
      }
      if (rc != SQLITE_OK) return sqlite_error(db_);
      ++index;
    }
    return {};
  }

  // True while a row is there; false at the end.
  LanResult<bool> step() {
    // Any result but a row or the end becomes an error, including a lock still held by another
    // process when the busy time-out runs out.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_);
  }

  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  LanResult<std::string> text(int column) const {
    // The type is tested first because sqlite3_column_text would convert a number or blob to text
    // without complaint.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return conversion(column);
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
    // fetched, and an embedded NUL does not cut the string short.
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  LanResult<std::optional<std::string>> opt_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    return text(column);
  }
  LanResult<std::int64_t> integer(int column) const {
    // Without this test SQLite would convert a text such as 'abc' to 0 and the wrong value would
    // pass as a real one.
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return conversion(column);
    return sqlite3_column_int64(stmt_, column);
  }
  LanResult<std::optional<std::int64_t>> opt_integer(int column) const {
    if (is_null(column)) return std::optional<std::int64_t>();
    return integer(column);
  }

 private:
  std::unexpected<LanError> conversion(int column) const {
    return lan_fail(LanErrorKind::kSqlite, "Invalid column type at index " + std::to_string(column));
  }
  // Borrowed, and used for error messages; the connection must outlive the statement.
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The result of the prepare, held until bind looks at it.
  int rc_;
};

// Steps to the end and discards any rows, which suits changes and BEGIN, COMMIT or ROLLBACK.
// Nothing is undone here: a caller that opened a transaction must roll it back when this fails.
LanStatus run(sqlite3* db, const char* sql, std::initializer_list<Param> params = {}) {
  Statement s(db, sql);
  RETURN_IF_ERROR(s.bind(params));
  while (true) {
    LanResult<bool> row = s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Reads by position, so both history queries, and both halves of their unions, must select these
// ten columns in this order.
LanResult<HistoryRecord> history_row(const Statement& s) {
  HistoryRecord r;
  ASSIGN_OR_RETURN(r.id, s.text(0));
  ASSIGN_OR_RETURN(r.direction, s.text(1));
  ASSIGN_OR_RETURN(r.peer_alias, s.text(2));
  ASSIGN_OR_RETURN(r.peer_fingerprint, s.text(3));
  ASSIGN_OR_RETURN(r.file_name, s.text(4));
  ASSIGN_OR_RETURN(std::int64_t size, s.integer(5));
  // insert_transfer casts the other way, so a size above the signed 64-bit maximum is stored as a
  // negative integer and comes back unchanged.
  r.size = static_cast<std::uint64_t>(size);
  ASSIGN_OR_RETURN(r.state, s.text(6));
  ASSIGN_OR_RETURN(r.finished_at, s.opt_integer(7));
  ASSIGN_OR_RETURN(r.save_path, s.opt_text(8));
  ASSIGN_OR_RETURN(r.text, s.opt_text(9));
  return r;
}

LanResult<std::vector<HistoryRecord>> history_rows(Statement& s) {
  std::vector<HistoryRecord> out;
  while (true) {
    // An error here or in a row's conversion returns at once and drops the rows already collected.
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(HistoryRecord r, history_row(s));
    out.push_back(std::move(r));
  }
}

// The one integer a count or EXISTS query answers.
LanResult<std::int64_t> single_integer(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
  Statement s(db, sql);
  RETURN_IF_ERROR(s.bind(params));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::int64_t{0};
  return s.integer(0);
}

// When the clock gives no value, 0 is used, so trusting a device still works; it then sorts behind
// devices with a later last_seen.
std::int64_t now_or_zero() { return unix_now().value_or(0); }

// Keeps absent (NULL) apart from an empty string. The result only views the caller's string, which
// must live until bind has copied it.
Param opt(const std::optional<std::string>& value) {
  return value ? Param(std::string_view(*value)) : Param(std::monostate{});
}

// The SQL function that answers 1 for a value the readers take as text:
// of SQLite's text type, UTF-8, without a NUL; 0 for anything else.
constexpr const char* kTextCheck = "qm_readable_text";

// SQLite calls this with exactly one argument, as registered in open, so values[0] exists.
void readable_text(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_value* value = values[0];
  bool ok = false;
  if (sqlite3_value_type(value) == SQLITE_TEXT) {
    const unsigned char* text = sqlite3_value_text(value);
    // The view is built with the byte count, not up to the first NUL, so that the search below can
    // find a NUL inside the text.
    std::string_view bytes(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value)));
    ok = bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
  }
  sqlite3_result_int(context, ok ? 1 : 0);
}

// What each reader takes of a column. A column with `fill` is one whose
// value the row can do without: a wrong value there gives way to `fill`,
// a wrong value in any other column makes the row unreadable.
struct ReadColumn {
  // Pasted into the SQL as it stands, like `type` and `fill`; it must be a plain identifier from
  // this source, never outside data.
  const char* name;
  const char* type;  // the one SQLite type the reader takes: "text" or "integer"
  const char* fill = nullptr;  // SQL literal; "NULL" also accepts a NULL
};
struct ReadTable {
  const char* name;
  std::vector<ReadColumn> columns;
};

// The one place that says what the readers accept. A column newly read by a list must be added
// here too, or a wrong value in it makes that list fail instead of costing one row. The vector is
// static, so pointers to its tables stay valid after the call.
const std::vector<ReadTable>& read_tables() {
  static const std::vector<ReadTable> tables = {
      {"transfer_history",
       {{"id", "text"}, {"direction", "text"}, {"peer_alias", "text"}, {"peer_fingerprint", "text"},
        {"file_name", "text"}, {"size", "integer"}, {"state", "text"}, {"finished_at", "integer", "NULL"},
        {"save_path", "text", "NULL"}}},
      {"text_messages",
       {{"id", "text"}, {"direction", "text"}, {"peer_alias", "text"}, {"peer_fingerprint", "text"},
        {"body", "text"}, {"created_at", "integer", "0"}}},
      {"trusted_devices", {{"fingerprint", "text"}, {"alias", "text"}, {"platform", "text", "NULL"},
                           {"auto_accept", "integer", "1"}}},
      {"lan_settings", {{"key", "text"}, {"value", "text"}}},
  };
  return tables;
}

// A text column is wrong unless it holds UTF-8 text without a NUL (the
// readers' strings and the page's JSON take nothing else).
std::string column_is_wrong(const ReadColumn& column) {
  // For example, save_path gives "(NOT qm_readable_text(save_path) AND save_path IS NOT NULL)" and
  // created_at gives "(typeof(created_at) <> 'integer')". Neither the check nor typeof answers
  // NULL, so a test is plainly true or false, and the rows `readable` accepts are exactly those
  // the search at open does not find.
  std::string test = std::string_view(column.type) == "text"
                         ? fmt::format("NOT {}({})", kTextCheck, column.name)
                         : fmt::format("typeof({}) <> '{}'", column.name, column.type);
  // Only the fill "NULL" excuses a NULL. In created_at, whose fill is 0, a NULL counts as wrong
  // and is replaced by 0.
  if (column.fill && std::string_view(column.fill) == "NULL") test += fmt::format(" AND {} IS NOT NULL", column.name);
  return "(" + test + ")";
}

// The rows of `table` every reader takes: none of its columns is wrong.
// The lists leave the others out, so a row the open could not set aside
// (too large for the kept copy, or the copy could not be written) costs
// the list that row alone.
std::string readable(std::string_view table) {
  for (const ReadTable& candidate : read_tables()) {
    if (candidate.name != table) continue;
    std::string wrong;
    for (const ReadColumn& column : candidate.columns) wrong += (wrong.empty() ? "" : " OR ") + column_is_wrong(column);
    return "NOT (" + wrong + ")";
  }
  // A table without rules is not filtered: the condition is true for each row.
  return "1";
}

// Puts transfers and texts into one list of the same shape; a text counts as completed at its
// created_at. The cast to BLOB makes length count bytes, so "é" gives 2 rather than 1. SQLite
// sorts NULL lowest, so transfers without finished_at come last, and id settles equal times. The
// limit applies after the filters, so passed-over rows do not use it up.
const std::string& history_query() {
  static const std::string sql = fmt::format(
      "SELECT id, direction, peer_alias, peer_fingerprint, file_name, size, state, finished_at, save_path, NULL AS "
      "text FROM transfer_history WHERE {} UNION ALL SELECT id, direction, peer_alias, peer_fingerprint, '', "
      "length(CAST(body AS BLOB)), 'COMPLETED', created_at, NULL, body FROM text_messages WHERE {} ORDER BY "
      "finished_at DESC, id DESC LIMIT ?1",
      readable("transfer_history"), readable("text_messages"));
  return sql;
}

// Newest first, from before the cursor when ?3 is 1 (?4 its finished_at,
// null sorting oldest, and ?5 its id).
const std::string& conversation_query() {
  // The outer SELECT lets one cursor test cover both tables, and it must match the ORDER BY or
  // pages would overlap or skip rows. With rows (100,b), (100,a), (90,c), (NULL,d) and the cursor
  // (100,b), the next page is (100,a), (90,c), (NULL,d). A cursor (NULL,d) leaves only rows
  // without a time whose id is below d.
  static const std::string sql = fmt::format(
      "SELECT * FROM ( SELECT id, direction, peer_alias, peer_fingerprint, file_name, size, state, finished_at, "
      "save_path, NULL AS text FROM transfer_history WHERE peer_fingerprint = ?1 AND {} UNION ALL SELECT id, "
      "direction, peer_alias, peer_fingerprint, '', length(CAST(body AS BLOB)), 'COMPLETED', created_at, NULL, body "
      "FROM text_messages WHERE peer_fingerprint = ?1 AND {} ) WHERE ?3 = 0 OR (?4 IS NULL AND finished_at IS NULL "
      "AND id < ?5) OR (?4 IS NOT NULL AND (finished_at IS NULL OR finished_at < ?4 OR (finished_at = ?4 AND id < "
      "?5))) ORDER BY finished_at DESC, id DESC LIMIT ?2",
      readable("transfer_history"), readable("text_messages"));
  return sql;
}

// last_seen is written by trust_device alone, so the device trusted most recently comes first.
const std::string& trusted_query() {
  static const std::string sql = fmt::format(
      "SELECT fingerprint, alias, platform, auto_accept FROM trusted_devices WHERE {} ORDER BY last_seen DESC",
      readable("trusted_devices"));
  return sql;
}

// A stored value as the kept copy holds it; bytes that are not UTF-8
// text are kept as hexadecimal, so nothing of them is lost.
Json column_json(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return Json(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(stmt, column));
    case SQLITE_NULL: return Json(nullptr);
    default: break;
  }
  bool blob = sqlite3_column_type(stmt, column) == SQLITE_BLOB;
  const void* data = blob ? sqlite3_column_blob(stmt, column) : sqlite3_column_text(stmt, column);
  // A blob of length zero comes back as a null pointer with size 0, which gives a valid empty
  // view.
  std::string_view bytes(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  if (!blob && is_valid_utf8(bytes)) return Json(std::string(bytes));
  // The object with "hex" keeps such bytes apart from a real text that happens to consist of
  // hexadecimal digits.
  return Json{{"hex", to_hex(bytes)}};
}

struct UnreadableRow {
  // Points into the static list of read_tables, so it needs no owner.
  const ReadTable* table;
  // Names the row even when its own key is NULL or of the wrong type, which a WHERE on that key
  // could not do.
  std::int64_t rowid;
  bool filled;  // only columns with a fill were wrong
  bool too_large;  // no kept copy can hold it: `record` is not built
  Json record;
};

// The fewest bytes a row takes in the kept copy: a blob is written as
// hexadecimal, everything else as its text at least.
std::string least_copy_bytes(const ReadTable& table) {
  // A lower bound: a 3-byte blob counts 6, the text 'abc' 3, the integer 1234 4 and a NULL 0. So a
  // row refused for its size cannot fit, while a row that passes may still turn out too large when
  // the copy is written.
  std::string sum;
  for (const ReadColumn& column : table.columns) {
    sum += fmt::format(
        "{0}(CASE typeof({1}) WHEN 'blob' THEN 2 * length({1}) ELSE coalesce(length(CAST({1} AS BLOB)), 0) END)",
        sum.empty() ? "" : " + ", column.name);
  }
  return sum;
}

// Runs one query per table. Its result columns are rowid, whether a required column is wrong, the
// least copy size, and then the table's columns in their listed order.
LanResult<std::vector<UnreadableRow>> find_unreadable_rows(sqlite3* db) {
  std::vector<UnreadableRow> found;
  for (const ReadTable& table : read_tables()) {
    std::string names;
    std::string any_wrong;
    std::string required_wrong;
    for (const ReadColumn& column : table.columns) {
      names += std::string(", ") + column.name;
      any_wrong += (any_wrong.empty() ? "" : " OR ") + column_is_wrong(column);
      // At least one column of each table must have no fill, or this stays empty and the query is
      // not valid SQL.
      if (!column.fill) required_wrong += (required_wrong.empty() ? "" : " OR ") + column_is_wrong(column);
    }
    std::string sql = fmt::format("SELECT rowid, ({}), ({}){} FROM {} WHERE {}", required_wrong,
                                  least_copy_bytes(table), names, table.name, any_wrong);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite_error(db);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // A row is here because some column is wrong; 0 in column 1 means no required one is, so
      // filling mends it. A blob in save_path alone gives filled = true; a text in size gives
      // false, whatever else is wrong.
      UnreadableRow row{&table, sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1) == 0, false, Json()};
      // A row larger than any kept copy is never read into memory whole.
      if (static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2)) > kSetAsideLimit) {
        row.too_large = true;
      } else {
        Json values = Json::object();
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
          // The three computed columns come first, so the table's column i is result column i + 3.
          values[table.columns[i].name] = column_json(stmt, static_cast<int>(i) + 3);
        }
        row.record = Json{{"table", table.name}, {"row", std::move(values)}};
      }
      found.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error, so only SQLITE_DONE proves the table was searched to its
    // end. Otherwise the rows found so far are discarded.
    if (rc != SQLITE_DONE) return sqlite_error(db);
  }
  return found;
}

// All rows change or none does. IMMEDIATE takes the write lock at the start, so a busy database is
// reported before any row is touched.
LanStatus clean_rows(sqlite3* db, const std::vector<UnreadableRow>& rows) {
  RETURN_IF_ERROR(run(db, "BEGIN IMMEDIATE"));
  LanStatus done;
  for (const UnreadableRow& row : rows) {
    std::string sql;
    if (row.filled) {
      std::string sets;
      for (const ReadColumn& column : row.table->columns) {
        // A row marked filled has a wrong column with a fill, so `sets` is not empty when the
        // UPDATE is built.
        if (!column.fill) continue;
        // Each fillable column is set, but the CASE gives a correct one its own value back. For
        // platform this is "platform = CASE WHEN (...) THEN NULL ELSE platform END".
        sets += fmt::format("{}{} = CASE WHEN {} THEN {} ELSE {} END", sets.empty() ? "" : ", ", column.name,
                            column_is_wrong(column), column.fill, column.name);
      }
      sql = fmt::format("UPDATE {} SET {} WHERE rowid = ?1", row.table->name, sets);
    } else {
      sql = fmt::format("DELETE FROM {} WHERE rowid = ?1", row.table->name);
    }
    done = run(db, sql.c_str(), {row.rowid});
    if (!done) break;
  }
  if (done) done = run(db, "COMMIT");
  // Also reached when COMMIT itself fails. The rollback's own result is dropped so that `done`
  // keeps the first error.
  if (!done) (void)run(db, "ROLLBACK");
  return done;
}

// Keeps the rows the readers cannot take beside the store, then mends or
// removes them. A row the copy cannot hold, and every row when the copy
// cannot be written, stays where it is (the lists pass over it): it is
// counted as left. Nothing when every row reads.
std::optional<StoreSetAside> set_unreadable_rows_aside(sqlite3* db, const std::filesystem::path& path) {
  // No failure in here stops the open: the list queries filter unreadable rows themselves, so the
  // store works with them still in place.
  LanResult<std::vector<UnreadableRow>> found = find_unreadable_rows(db);
  if (!found) {
    spdlog::warn("[lan] the rows the store cannot read were not looked for: {}", found.error().display());
    return std::nullopt;
  }
  std::vector<UnreadableRow>& rows = *found;
  if (rows.empty()) return std::nullopt;
  StoreSetAside kept{set_aside_path(path), 0, 0, 0, path};
  // `candidates` and `records` grow together, so index i means the same row in both; the match
  // against left_out below depends on it.
  std::vector<const UnreadableRow*> candidates;
  std::vector<SetAsideRecord> records;
  for (const UnreadableRow& row : rows) {
    if (row.too_large) {
      ++kept.left;
      continue;
    }
    candidates.push_back(&row);
    records.push_back({row.record, row.filled ? "value of the wrong type, filled in" : "unreadable row, removed"});
  }
  if (kept.left > 0) {
    spdlog::warn("[lan] {} unreadable rows are too large for the kept copy and stay in place", kept.left);
  }
  if (records.empty()) return kept;

  SetAsideOptions options;
  options.keep_what_fits = true;
  Result<SetAside> written = set_reasoned_records_aside(path, records, options);
  if (!written) {
    spdlog::warn("[lan] rows the store cannot read are left in place: {}", written.error().describe());
    kept.left += records.size();
    return kept;
  }
  std::vector<UnreadableRow> cleaned;
  // Walks left_out alongside the candidates, which needs its indexes in ascending order. With
  // three records and left_out {1}, rows 0 and 2 are cleaned and row 1 is counted as left.
  std::size_t next_left = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (next_left < written->left_out.size() && written->left_out[next_left] == i) {
      ++next_left;
      ++kept.left;
      continue;
    }
    cleaned.push_back(*candidates[i]);
  }
  if (cleaned.empty()) return kept;
  kept.path = written->path;
  // Comes after the copy is written, so a row leaves the table only once it has been kept.
  if (LanStatus done = clean_rows(db, cleaned); !done) {
    // Kept in the copy and still in place: the next open finds them kept
    // already and removes them then.
    spdlog::warn("[lan] rows kept in {} are left in place: {}", kept.path.string(), done.error().display());
    kept.left += cleaned.size();
    return kept;
  }
  // The conditional picks which counter to raise: filled for a mended row, count for a removed
  // one.
  for (const UnreadableRow& row : cleaned) ++(row.filled ? kept.filled : kept.count);
  return kept;
}

}  // namespace

// Until the LanStorage exists, each failing path must close `db` by hand; from then on its
// destructor does. The function, the schema and the search for unreadable rows follow in that
// order, since the search needs both others.
LanResult<std::shared_ptr<LanStorage>> LanStorage::open(const std::filesystem::path& path) {
  // The store holds the trusted devices: only we may read or write it (and
  // SQLite gives its journal the same mode). Made 0600 before SQLite opens
  // it; an older store made 0644 is narrowed.
  if (path != ":memory:") {
    // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link. The mode given
    // to open applies only to a file it creates, so fchmod is what narrows an existing one, acting
    // on the very file that was opened.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0) {
      return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
    }
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use `db` at
  // once; mutex_ is what ensures that.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. It is
    // null only when it could not be allocated, and then the text comes from the code.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return lan_fail(LanErrorKind::kSqlite, text);
  }
  sqlite3_busy_timeout(db, 5000);
  // The function belongs to this connection, not to the file. The schema does not use it, so
  // another program can work with the tables without it.
  if (sqlite3_create_function_v2(db, kTextCheck, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 readable_text, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    sqlite3_close(db);
    return lan_fail(LanErrorKind::kSqlite, text);
  }
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return lan_fail(LanErrorKind::kSqlite, text);
  }
  // The constructor is private, so std::make_shared could not call it.
  auto store = std::shared_ptr<LanStorage>(new LanStorage(db));
  // An in-memory database starts empty and has no file to keep a copy beside.
  if (path != ":memory:") {
    std::optional<StoreSetAside> kept = set_unreadable_rows_aside(db, path);
    if (kept && kept->count + kept->filled > 0) {
      spdlog::warn("[lan] {} unreadable rows moved and {} filled in, kept in {}", kept->count, kept->filled,
                   kept->path.string());
    }
    // Stored even when rows were only left in place, so callers can learn of them through
    // set_aside().
    if (kept) store->set_aside_ = std::move(*kept);
  }
  return store;
}

// sqlite3_close refuses while statements are open; a Statement lives only inside one operation, so
// none remains here.
LanStorage::~LanStorage() { sqlite3_close(db_); }

LanResult<bool> LanStorage::is_trusted(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(std::int64_t count,
                   single_integer(db_, "SELECT count(*) FROM trusted_devices WHERE fingerprint = ?1", {fingerprint}));
  // The row's presence decides; auto_accept plays no part. The fingerprint is the primary key, so
  // the count is 0 or 1.
  return count > 0;
}

// Trusting a known device renews its alias, platform and last_seen but keeps first_seen: trusted
// at 100 and again at 200, it has first_seen 100 and last_seen 200. An absent platform overwrites
// a stored one with NULL.
LanStatus LanStorage::trust_device(std::string_view fingerprint, std::string_view alias,
                                   const std::optional<std::string>& platform) {
  std::lock_guard lock(mutex_);
  return run(db_,
             "INSERT INTO trusted_devices (fingerprint, alias, platform, first_seen, last_seen, auto_accept) VALUES "
             "(?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(fingerprint) DO UPDATE SET alias = ?2, platform = ?3, last_seen = "
             "?4, auto_accept = 1",
             {fingerprint, alias, opt(platform), now_or_zero()});
}

// Succeeds also when no such device is stored.
LanStatus LanStorage::untrust(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  return run(db_, "DELETE FROM trusted_devices WHERE fingerprint = ?1", {fingerprint});
}

LanResult<std::vector<TrustedDevice>> LanStorage::list_trusted() {
  std::lock_guard lock(mutex_);
  Statement s(db_, trusted_query().c_str());
  // There is nothing to bind, but this call is what reports a failed prepare.
  RETURN_IF_ERROR(s.bind({}));
  std::vector<TrustedDevice> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return out;
    TrustedDevice d;
    ASSIGN_OR_RETURN(d.fingerprint, s.text(0));
    ASSIGN_OR_RETURN(d.alias, s.text(1));
    ASSIGN_OR_RETURN(d.platform, s.opt_text(2));
    ASSIGN_OR_RETURN(std::int64_t auto_accept, s.integer(3));
    d.auto_accept = auto_accept != 0;
    out.push_back(std::move(d));
  }
}

LanResult<bool> LanStorage::insert_text(const HistoryRecord& record, std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  std::string_view body = record.text ? std::string_view(*record.text) : std::string_view();
  RETURN_IF_ERROR(run(db_,
                      "INSERT OR IGNORE INTO text_messages (id,direction,peer_alias,peer_fingerprint,body,created_at) "
                      "VALUES (?1,?2,?3,?4,?5,?6)",
                      {record.id, record.direction, record.peer_alias, fingerprint, body,
                       record.finished_at.value_or(0)}));
  // 1 when the row was added, 0 when it was ignored and the stored text kept. The count belongs to
  // the connection's latest change, so it must be read under the same lock.
  return sqlite3_changes(db_) > 0;
}

LanResult<std::optional<bool>> LanStorage::received_text(std::string_view id, std::string_view fingerprint,
                                                         std::string_view body) {
  std::lock_guard lock(mutex_);
  // The id and direction form the primary key, so at most one row matches. No row gives an absent
  // answer, which differs from false: false means the id is taken by a text from another device or
  // with another body.
  Statement s(db_, "SELECT peer_fingerprint, body FROM text_messages WHERE id=?1 AND direction='receive'");
  RETURN_IF_ERROR(s.bind({id}));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<bool>();
  ASSIGN_OR_RETURN(std::string stored_fp, s.text(0));
  ASSIGN_OR_RETURN(std::string stored_body, s.text(1));
  return std::optional<bool>(stored_fp == fingerprint && stored_body == body);
}

LanResult<std::uint64_t> LanStorage::received_text_bytes(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  // SUM over no rows is NULL, which the integer reader refuses; COALESCE turns it into 0.
  ASSIGN_OR_RETURN(std::int64_t bytes,
                   single_integer(db_,
                                  "SELECT COALESCE(SUM(length(CAST(body AS BLOB))), 0) FROM text_messages WHERE "
                                  "peer_fingerprint=?1 AND direction='receive'",
                                  {fingerprint}));
  return static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
}

// Unlike insert_text, a known id is overwritten. REPLACE deletes the old row and inserts a new
// one, so columns not listed here, such as started_at, become NULL rather than keeping their
// value.
LanStatus LanStorage::insert_transfer(const HistoryRecord& r) {
  std::lock_guard lock(mutex_);
  Param finished = r.finished_at ? Param(*r.finished_at) : Param(std::monostate{});
  return run(db_,
             "INSERT OR REPLACE INTO transfer_history (id, direction, peer_alias, peer_fingerprint, file_name, size, "
             "state, finished_at, save_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
             {r.id, r.direction, r.peer_alias, r.peer_fingerprint, r.file_name, static_cast<std::int64_t>(r.size),
              r.state, finished, opt(r.save_path)});
}

LanResult<std::vector<HistoryRecord>> LanStorage::history(std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Statement s(db_, history_query().c_str());
  RETURN_IF_ERROR(s.bind({limit}));
  return history_rows(s);
}

LanResult<std::vector<HistoryRecord>> LanStorage::conversation(std::string_view fingerprint, std::int64_t limit,
                                                              std::uint64_t text_budget,
                                                              const std::optional<ConversationCursor>& before) {
  std::lock_guard lock(mutex_);
  Statement s(db_, conversation_query().c_str());
  Param finished = before && before->finished_at ? Param(*before->finished_at) : Param(std::monostate{});
  // Without a cursor ?3 is 0 and the query accepts each row before it matters what ?4 and ?5 hold.
  std::string_view id = before ? std::string_view(before->id) : std::string_view();
  RETURN_IF_ERROR(s.bind({fingerprint, limit, std::int64_t{before ? 1 : 0}, finished, id}));
  std::vector<HistoryRecord> out;
  std::uint64_t texts = 0;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    ASSIGN_OR_RETURN(HistoryRecord r, history_row(s));
    // Rows arrive newest first. With a budget of 10, texts of 4, 5 and 3 bytes give the first two,
    // since 9 + 3 exceeds 10; a first text of 12 is taken alone. Transfers count 0. The loop stops
    // rather than skipping a long text, so the page has no gap and the next one can go on from its
    // oldest entry.
    std::uint64_t bytes = r.text ? r.text->size() : 0;
    // The newest row always comes, however long its text.
    if (!out.empty() && texts + bytes > text_budget) break;
    texts += bytes;
    out.push_back(std::move(r));
  }
  // The first element is now the oldest; its finished_at and id make the cursor for the page
  // before this one.
  std::reverse(out.begin(), out.end());
  return out;
}

LanResult<bool> LanStorage::save_path_used(std::string_view path) {
  std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(std::int64_t exists,
                   single_integer(db_, "SELECT EXISTS(SELECT 1 FROM transfer_history WHERE save_path=?1)", {path}));
  return exists != 0;
}

LanResult<bool> LanStorage::entry_names_path(std::string_view id, std::string_view path) {
  std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(std::int64_t exists,
                   single_integer(db_, "SELECT EXISTS(SELECT 1 FROM transfer_history WHERE id=?1 AND save_path=?2)",
                                  {id, path}));
  return exists != 0;
}

LanResult<std::int64_t> LanStorage::delete_history_entry(std::string_view id) {
  std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(run(db_, "DELETE FROM transfer_history WHERE id = ?1", {id}));
  // Must be read before the second DELETE, which replaces the count. A text id can match both a
  // sent and a received row, so the total may exceed 1.
  std::int64_t removed = sqlite3_changes(db_);
  RETURN_IF_ERROR(run(db_, "DELETE FROM text_messages WHERE id = ?1", {id}));
  return removed + sqlite3_changes(db_);
}

LanStatus LanStorage::clear_history() {
  std::lock_guard lock(mutex_);
  // The transaction makes both tables empty together: if the second DELETE or the COMMIT fails,
  // the rollback brings the transfers back.
  RETURN_IF_ERROR(run(db_, "BEGIN DEFERRED"));
  LanStatus done = run(db_, "DELETE FROM transfer_history");
  if (done) done = run(db_, "DELETE FROM text_messages");
  if (done) done = run(db_, "COMMIT");
  if (!done) (void)run(db_, "ROLLBACK");
  return done;
}

LanResult<std::optional<std::string>> LanStorage::setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT value FROM lan_settings WHERE key=?1");
  RETURN_IF_ERROR(s.bind({key}));
  ASSIGN_OR_RETURN(bool row, s.step());
  // An absent key gives no value, while a key stored with an empty text gives an empty string.
  if (!row) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string value, s.text(0));
  return std::optional<std::string>(std::move(value));
}

LanStatus LanStorage::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  return run(db_,
             "INSERT INTO lan_settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             {key, value});
}

// Takes no lock itself: setting() locks mutex_, and a std::mutex must not be locked twice by one
// thread.
LanResult<std::optional<std::string>> LanStorage::receive_directory() { return setting("receive_directory"); }

// Writes the same row that receive_directory() reads, so the key in both must stay the same.
LanStatus LanStorage::set_receive_directory(std::string_view path) {
  std::lock_guard lock(mutex_);
  return run(db_,
             "INSERT INTO lan_settings (key,value) VALUES ('receive_directory',?1) ON CONFLICT(key) DO UPDATE SET "
             "value=excluded.value",
             {path});
}

}  // namespace qm::lan
