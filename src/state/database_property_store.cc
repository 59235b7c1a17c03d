#include "state/database_property_store.h"

#include <utility>

namespace folvane {
namespace {

// The rows of path and of every resource below it: the path itself, then
// the range of paths that begin with path and a slash ('0' follows '/').
// Text compares byte by byte, so the range holds exactly those paths.
constexpr const char* kTreeCondition =
    "(path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))";

int64_t AsColumn(uint64_t v) { return static_cast<int64_t>(v); }

struct TreeRow {
  std::string path, ns, local;
  int64_t seq = 0;
  std::string element;
};

// Every row of the tree at path; the whole tree ("/") is every row. Only
// the rows of path itself without members.
Result<std::vector<TreeRow>> ReadTree(StateDatabase& db, std::string_view path,
                                      bool with_members = true) {
  std::string sql = "SELECT path, ns, local, seq, element FROM dead_props";
  if (!with_members) {
    sql.append(" WHERE path = ?1");
  } else if (path != "/") {
    sql.append(" WHERE ").append(kTreeCondition);
  }
  Result<StateStatement> select = db.Prepare(sql);
  if (!select.Ok()) return select.Error();
  if (!with_members || path != "/") select->Bind(1, path);
  std::vector<TreeRow> rows;
  for (;;) {
    Result<bool> row = select->Step();
    if (!row.Ok()) return row.Error();
    if (!*row) break;
    rows.push_back(TreeRow{select->Text(0), select->Text(1), select->Text(2),
                           select->Int(3), select->Text(4)});
  }
  return rows;
}

Status DeleteTree(StateDatabase& db, std::string_view path) {
  std::string sql = "DELETE FROM dead_props";
  if (path != "/") sql.append(" WHERE ").append(kTreeCondition);
  Result<StateStatement> drop = db.Prepare(sql);
  if (!drop.Ok()) return drop.Error();
  if (path != "/") drop->Bind(1, path);
  return drop->Run();
}

// Writes rows under to in place of from, each waiting for its identity.
Status WriteTree(StateDatabase& db, std::string_view from, std::string_view to,
                 const std::vector<TreeRow>& rows) {
  Result<StateStatement> insert = db.Prepare(
      "INSERT INTO dead_props(path, ns, local, dev, ino, seq, element)"
      " VALUES (?1, ?2, ?3, 0, 0, ?4, ?5)");
  if (!insert.Ok()) return insert.Error();
  size_t cut = from == "/" ? 0 : from.size();
  std::string target;
  for (const TreeRow& row : rows) {
    target.assign(to == "/" ? "" : to);
    target.append(row.path, cut);
    // push_back rather than = "/": g++ 12 at -O2 reports a false
    // -Wrestrict overlap for that assignment here.
    if (target.empty()) target.push_back('/');
    Status s = insert->Bind(1, target)
                   .Bind(2, row.ns)
                   .Bind(3, row.local)
                   .Bind(4, row.seq)
                   .Bind(5, row.element)
                   .Run();
    if (!s.Ok()) return s;
    insert->Reset();
  }
  return Status();
}

}  // namespace

DatabasePropertyStore::DatabasePropertyStore(
    StateDatabase::Options options,
    std::function<void(const std::string&)> report)
    : options_(std::move(options)), report_(std::move(report)) {}

Status DatabasePropertyStore::Report(Status s) {
  if (!s.Ok() && s.Kind() != ErrorKind::Unavailable && !reported_) {
    reported_ = true;
    if (report_) report_(s.Message());
  }
  return s;
}

Result<StateDatabase*> DatabasePropertyStore::Database() {
  if (db_) return db_.get();
  if (open_failure_) return *open_failure_;
  Result<std::unique_ptr<StateDatabase>> db = StateDatabase::Open(options_);
  if (!db.Ok()) {
    if (db.Error().Kind() == ErrorKind::Unavailable) return db.Error();
    open_failure_ = Report(db.Error());
    return *open_failure_;
  }
  db_ = std::move(db).Value();
  return db_.get();
}

Status DatabasePropertyStore::Bind(StateDatabase& db, std::string_view path,
                                   ResourceIdentity id) {
  Result<StateStatement> stale = db.Prepare(
      "DELETE FROM dead_props WHERE path = ?1 AND NOT (dev = ?2 AND ino = ?3)"
      " AND NOT (dev = 0 AND ino = 0)");
  if (!stale.Ok()) return stale.Error();
  Status s = stale->Bind(1, path)
                 .Bind(2, AsColumn(id.dev))
                 .Bind(3, AsColumn(id.ino))
                 .Run();
  if (!s.Ok()) return s;
  Result<StateStatement> adopt = db.Prepare(
      "UPDATE dead_props SET dev = ?2, ino = ?3"
      " WHERE path = ?1 AND dev = 0 AND ino = 0");
  if (!adopt.Ok()) return adopt.Error();
  return adopt->Bind(1, path)
      .Bind(2, AsColumn(id.dev))
      .Bind(3, AsColumn(id.ino))
      .Run();
}

Status DatabasePropertyStore::BeginSharedRead(StateDatabase& db) {
  auto now = std::chrono::steady_clock::now();
  if (shared_read_ && shared_read_loads_ < kSharedReadLoads &&
      now - shared_read_since_ < kSharedReadTime) {
    ++shared_read_loads_;
    return Status();
  }
  EndSharedRead();
  Status begun = db.Exec("BEGIN");
  if (!begun.Ok()) return begun;
  shared_read_ = true;
  shared_read_loads_ = 1;
  shared_read_since_ = now;
  return Status();
}

void DatabasePropertyStore::EndSharedRead() {
  if (!shared_read_) return;
  shared_read_ = false;
  // Nothing was written in it: ending it cannot lose anything, and a
  // failure leaves SQLite to roll it back.
  if (load_) load_->Reset();
  if (!db_->Exec("COMMIT").Ok()) (void)db_->Exec("ROLLBACK");
}

Status DatabasePropertyStore::Load(std::string_view path, ResourceIdentity id,
                                   std::vector<DeadProperty>& out) {
  out.clear();
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  StateDatabase& db = **opened;
  Status begun = BeginSharedRead(db);
  if (!begun.Ok()) return Report(begun);
  if (!load_) {
    Result<StateStatement> select = db.Prepare(
        "SELECT dev, ino, ns, local, element FROM dead_props WHERE path = ?1");
    if (!select.Ok()) return Report(select.Error());
    load_.emplace(std::move(select).Value());
  }
  StateStatement& select = *load_;
  // The common case reads only: every row bound to this very file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    select.Bind(1, path);
    bool mismatch = false;
    for (;;) {
      Result<bool> row = select.Step();
      if (!row.Ok()) {
        select.Reset();
        return Report(row.Error());
      }
      if (!*row) break;
      if (select.Int(0) != AsColumn(id.dev) ||
          select.Int(1) != AsColumn(id.ino)) {
        mismatch = true;
        break;
      }
      out.push_back(
          DeadProperty{select.Text(2), select.Text(3), select.Text(4)});
    }
    // Done with the rows; the shared read stays open for the next resource.
    select.Reset();
    if (!mismatch) return Status();
    out.clear();
    if (attempt == 1) break;
    EndSharedRead();
    Result<StateTransaction> txn = StateTransaction::Begin(db);
    if (!txn.Ok()) return Report(txn.Error());
    Status s = Bind(db, path, id);
    if (s.Ok()) s = txn->Commit();
    if (!s.Ok()) return Report(s);
  }
  return Report(Status::Internal("dead properties: identity not bound"));
}

Status DatabasePropertyStore::Apply(std::string_view path, ResourceIdentity id,
                                    std::span<const DeadPropertyChange> changes,
                                    int* over_limit) {
  *over_limit = -1;
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  EndSharedRead();
  StateDatabase& db = **opened;
  Result<StateTransaction> txn = StateTransaction::Begin(db);
  if (!txn.Ok()) return Report(txn.Error());
  Status s = Bind(db, path, id);
  if (!s.Ok()) return Report(s);

  Result<StateStatement> count = db.Prepare(
      "SELECT count(*), coalesce(max(seq), 0) FROM dead_props WHERE path = ?1");
  if (!count.Ok()) return Report(count.Error());
  count->Bind(1, path);
  Result<bool> row = count->Step();
  if (!row.Ok()) return Report(row.Error());
  size_t carried = static_cast<size_t>(count->Int(0));
  int64_t seq = count->Int(1);
  count->Reset();

  Result<StateStatement> exists = db.Prepare(
      "SELECT 1 FROM dead_props WHERE path = ?1 AND ns = ?2 AND local = ?3");
  Result<StateStatement> drop = db.Prepare(
      "DELETE FROM dead_props WHERE path = ?1 AND ns = ?2 AND local = ?3");
  Result<StateStatement> update = db.Prepare(
      "UPDATE dead_props SET element = ?4"
      " WHERE path = ?1 AND ns = ?2 AND local = ?3");
  Result<StateStatement> insert = db.Prepare(
      "INSERT INTO dead_props(path, ns, local, dev, ino, seq, element)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!exists.Ok()) return Report(exists.Error());
  if (!drop.Ok()) return Report(drop.Error());
  if (!update.Ok()) return Report(update.Error());
  if (!insert.Ok()) return Report(insert.Error());

  for (size_t i = 0; i < changes.size(); ++i) {
    const DeadProperty& p = changes[i].property;
    exists->Bind(1, path).Bind(2, p.ns).Bind(3, p.local);
    Result<bool> found = exists->Step();
    if (!found.Ok()) return Report(found.Error());
    exists->Reset();
    if (changes[i].remove) {
      if (!*found) continue;
      s = drop->Bind(1, path).Bind(2, p.ns).Bind(3, p.local).Run();
      drop->Reset();
      --carried;
    } else if (*found) {
      s = update->Bind(1, path)
              .Bind(2, p.ns)
              .Bind(3, p.local)
              .Bind(4, p.element)
              .Run();
      update->Reset();
    } else {
      if (carried >= kMaxDeadPropertiesPerResource) {
        // Nothing is committed: the transaction rolls back on return.
        *over_limit = static_cast<int>(i);
        return Status();
      }
      s = insert->Bind(1, path)
              .Bind(2, p.ns)
              .Bind(3, p.local)
              .Bind(4, AsColumn(id.dev))
              .Bind(5, AsColumn(id.ino))
              .Bind(6, ++seq)
              .Bind(7, p.element)
              .Run();
      insert->Reset();
      ++carried;
    }
    if (!s.Ok()) return Report(s);
  }
  return Report(txn->Commit());
}

// The files have changed by now, so the reply tells of them whatever
// happens here; a busy file is worth a few more waits before the rows are
// left out of step with the files, which is reported even when only busy.
template <typename Change>
Status DatabasePropertyStore::AfterChange(Change change) {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  EndSharedRead();
  Status s;
  for (int attempt = 0; attempt < kAfterChangeAttempts; ++attempt) {
    s = change(**opened);
    if (s.Ok() || s.Kind() != ErrorKind::Unavailable) break;
  }
  if (!s.Ok() && s.Kind() == ErrorKind::Unavailable && report_) {
    report_("dead properties left out of step with the files: " + s.Message());
  }
  return Report(s);
}

Status DatabasePropertyStore::Remove(std::string_view path) {
  return AfterChange([&](StateDatabase& db) { return DeleteTree(db, path); });
}

Status DatabasePropertyStore::Adopt(std::string_view path, ResourceIdentity was,
                                    ResourceIdentity now) {
  return AfterChange([&](StateDatabase& db) -> Status {
    Result<StateStatement> adopt = db.Prepare(
        "UPDATE dead_props SET dev = ?4, ino = ?5"
        " WHERE path = ?1 AND dev = ?2 AND ino = ?3");
    if (!adopt.Ok()) return adopt.Error();
    return adopt->Bind(1, path)
        .Bind(2, AsColumn(was.dev))
        .Bind(3, AsColumn(was.ino))
        .Bind(4, AsColumn(now.dev))
        .Bind(5, AsColumn(now.ino))
        .Run();
  });
}

Status DatabasePropertyStore::Move(std::string_view from, std::string_view to) {
  return AfterChange([&](StateDatabase& db) -> Status {
    Result<StateTransaction> txn = StateTransaction::Begin(db);
    if (!txn.Ok()) return txn.Error();
    Result<std::vector<TreeRow>> rows = ReadTree(db, from);
    if (!rows.Ok()) return rows.Error();
    Status s = DeleteTree(db, to);
    if (s.Ok()) s = DeleteTree(db, from);
    if (s.Ok()) s = WriteTree(db, from, to, *rows);
    if (s.Ok()) s = txn->Commit();
    return s;
  });
}

Status DatabasePropertyStore::Copy(std::string_view from, std::string_view to,
                                   bool with_members) {
  return AfterChange([&](StateDatabase& db) -> Status {
    Result<StateTransaction> txn = StateTransaction::Begin(db);
    if (!txn.Ok()) return txn.Error();
    Result<std::vector<TreeRow>> rows = ReadTree(db, from, with_members);
    if (!rows.Ok()) return rows.Error();
    Status s = DeleteTree(db, to);
    if (s.Ok()) s = WriteTree(db, from, to, *rows);
    if (s.Ok()) s = txn->Commit();
    return s;
  });
}

}  // namespace folvane
