#include "state/database_property_store.h"

#include <utility>

#include "store/path_clean.h"

namespace folvane {
namespace {

// The rows of path and of every resource below it: the path itself, then
// the range of paths that begin with path and a slash ('0' follows '/').
// Text compares byte by byte, so the range holds exactly those paths. Both
// lie in the one key range from path to path || '0', which the index scans
// in key order (an OR of the two is read whole and sorted again for every
// batch of a copy); the rest drops the paths in it that merely begin with
// path ("/c.d" for "/c"). The whole tree ("/") is every row.
std::string TreeCondition(std::string_view path) {
  return path == "/" ? "1"
                     : "(path >= ?1 AND path < ?1 || '0' AND"
                       " (path = ?1 OR path >= ?1 || '/'))";
}

int64_t AsColumn(uint64_t v) { return static_cast<int64_t>(v); }

// Rows per transaction of a tree operation. A tree can carry any number of
// rows (a thousand files of 256 properties of 2 KB is half a gigabyte), and
// the write lock is held for a whole transaction: in batches, a LOCK or a
// PUT elsewhere waits for one batch at most, never for the whole tree.
// Each batch works inside SQLite (no row passes through this process), so
// memory stays flat however large the tree.
constexpr int kTreeBatchRows = 256;

// A row's path under to in place of from: ?2 the destination itself, ?3 the
// prefix that replaces from ("" for "/"), ?4 the byte just past from in the
// path (1-based). Cut as a blob, in bytes: text would count characters,
// which a path of invalid UTF-8 does not split the same way.
constexpr const char* kMovedPath =
    "CASE WHEN path = ?1 THEN ?2 ELSE ?3 || substr(CAST(path AS BLOB), ?4) END";

StateStatement& BindMove(StateStatement& stmt, std::string_view from,
                         std::string_view to) {
  return stmt.Bind(1, from)
      .Bind(2, to)
      .Bind(3, to == "/" ? std::string_view() : to)
      .Bind(4, static_cast<int64_t>(from == "/" ? 0 : from.size()) + 1);
}

// Runs the batches of one tree operation to the end, each in a transaction
// of its own and tried again on its own while the file is busy, so that a
// retry never repeats a batch that was committed (a move's removal of the
// destination would then remove rows it had just moved there). batch(&more)
// does the work of one; committed() runs after each commit.
template <typename Batch, typename Committed>
Status RunBatches(StateDatabase& db, int attempts, Batch batch,
                  Committed committed) {
  for (bool more = true; more;) {
    Status s;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      more = false;
      Result<StateTransaction> txn = StateTransaction::Begin(db);
      s = txn.Ok() ? batch(&more) : txn.Error();
      if (s.Ok()) s = txn->Commit();
      if (s.Ok() || s.Kind() != ErrorKind::Unavailable) break;
    }
    if (!s.Ok()) return s;
    committed();
  }
  return Status();
}

// One batch of the removal of the tree at path.
Status DeleteTreeBatch(StateDatabase& db, std::string_view path, bool* more) {
  Result<StateStatement> drop = db.Prepare(
      "DELETE FROM dead_props WHERE (path, ns, local) IN (SELECT path, ns, "
      "local FROM dead_props WHERE " +
      TreeCondition(path) + " LIMIT ?2)");
  if (!drop.Ok()) return drop.Error();
  if (path != "/") drop->Bind(1, path);
  Status s = drop->Bind(2, kTreeBatchRows).Run();
  *more = s.Ok() && db.Changes() == kTreeBatchRows;
  return s;
}

// One batch of a move: rows leave the tree at from as they are renamed, so
// each batch takes the first rows still there. A row already at the new
// path (set there while the move went on) gives way. The rows wait for the
// identity of the file they meet at the next read.
Status MoveTreeBatch(StateDatabase& db, std::string_view from,
                     std::string_view to, bool* more) {
  Result<StateStatement> move = db.Prepare(
      std::string("UPDATE OR REPLACE dead_props SET path = ") + kMovedPath +
      ", dev = 0, ino = 0, birth = 0 WHERE (path, ns, local) IN (SELECT "
      "path, ns, local FROM dead_props WHERE " +
      TreeCondition(from) + " LIMIT ?5)");
  if (!move.Ok()) return move.Error();
  Status s = BindMove(*move, from, to).Bind(5, kTreeBatchRows).Run();
  *more = s.Ok() && db.Changes() == kTreeBatchRows;
  return s;
}

// The key a copy has reached: rows past it in key order are still to copy.
struct RowKey {
  std::string path, ns, local;
};

// One batch of a copy: the next rows of the tree at from past after, in key
// order, written under to; *next is the last one copied.
Status CopyTreeBatch(StateDatabase& db, std::string_view from,
                     std::string_view to, bool with_members,
                     const RowKey& after, RowKey* next, bool* more) {
  // The key past after is the lower bound of the index scan (the first
  // after is the tree's own path with the least name), so no batch reads
  // the rows of those before it again.
  std::string rows = "FROM dead_props WHERE (path, ns, local) > (?6, ?7, ?8)";
  if (!with_members) {
    rows.append(" AND path = ?1");
  } else if (from != "/") {
    rows.append(" AND path < ?1 || '0' AND (path = ?1 OR path >= ?1 || '/')");
  }
  // The batch ends at its last row; none found means the rest is one.
  Result<StateStatement> last =
      db.Prepare("SELECT path, ns, local " + rows +
                 " ORDER BY path, ns, local LIMIT 1 OFFSET ?5");
  if (!last.Ok()) return last.Error();
  if (from != "/" || !with_members) last->Bind(1, from);
  last->Bind(5, kTreeBatchRows - 1)
      .Bind(6, after.path)
      .Bind(7, after.ns)
      .Bind(8, after.local);
  Result<bool> found = last->Step();
  if (!found.Ok()) return found.Error();
  RowKey end;
  if (*found) end = RowKey{last->Text(0), last->Text(1), last->Text(2)};
  last->Reset();

  std::string sql =
      std::string(
          "INSERT OR REPLACE INTO dead_props(path, ns, local, dev, ino, "
          "birth, seq, element) SELECT ") +
      kMovedPath + ", ns, local, 0, 0, 0, seq, element " + rows;
  // In key order with a limit rather than up to end: a bound on the far
  // side would not be the index's, which would read the rest of the tree.
  sql.append(" ORDER BY path, ns, local LIMIT ?5");
  Result<StateStatement> copy = db.Prepare(sql);
  if (!copy.Ok()) return copy.Error();
  Status s = BindMove(*copy, from, to)
                 .Bind(5, kTreeBatchRows)
                 .Bind(6, after.path)
                 .Bind(7, after.ns)
                 .Bind(8, after.local)
                 .Run();
  if (!s.Ok()) return s;
  *more = *found;
  if (*found) *next = std::move(end);
  return Status();
}

}  // namespace

DatabasePropertyStore::DatabasePropertyStore(StateConnection& connection)
    : connection_(&connection) {}

DatabasePropertyStore::DatabasePropertyStore(
    StateDatabase::Options options,
    std::function<void(const std::string&)> report)
    : own_(std::make_unique<StateConnection>(std::move(options),
                                             std::move(report))),
      connection_(own_.get()) {}

Status DatabasePropertyStore::Bind(StateDatabase& db, std::string_view path,
                                   ResourceIdentity id) {
  // Rows bound before births were kept (NULL) belong to the file if its
  // device and inode match; rows waiting (dev and ino 0) belong to it.
  Result<StateStatement> stale = db.Prepare(
      "DELETE FROM dead_props WHERE path = ?1 AND NOT (dev = 0 AND ino = 0)"
      " AND NOT (dev = ?2 AND ino = ?3 AND (birth IS NULL OR birth = ?4))");
  if (!stale.Ok()) return stale.Error();
  Status s = stale->Bind(1, path)
                 .Bind(2, AsColumn(id.dev))
                 .Bind(3, AsColumn(id.ino))
                 .Bind(4, AsColumn(id.birth))
                 .Run();
  if (!s.Ok()) return s;
  Result<StateStatement> adopt = db.Prepare(
      "UPDATE dead_props SET dev = ?2, ino = ?3, birth = ?4"
      " WHERE path = ?1 AND ((dev = 0 AND ino = 0) OR birth IS NULL)");
  if (!adopt.Ok()) return adopt.Error();
  return adopt->Bind(1, path)
      .Bind(2, AsColumn(id.dev))
      .Bind(3, AsColumn(id.ino))
      .Bind(4, AsColumn(id.birth))
      .Run();
}

Status DatabasePropertyStore::Load(std::string_view path, ResourceIdentity id,
                                   std::vector<DeadProperty>& out) {
  out.clear();
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  StateDatabase& db = **opened;
  Status begun = connection_->BeginSharedRead();
  if (!begun.Ok()) return Report(begun);
  if (!load_) {
    Result<StateStatement> select = db.Prepare(
        "SELECT dev, ino, birth, ns, local, element FROM dead_props"
        " WHERE path = ?1");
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
          select.Int(1) != AsColumn(id.ino) || select.IsNull(2) ||
          select.Int(2) != AsColumn(id.birth)) {
        mismatch = true;
        break;
      }
      out.push_back(
          DeadProperty{select.Text(3), select.Text(4), select.Text(5)});
    }
    // Done with the rows; the shared read stays open for the next resource.
    select.Reset();
    if (!mismatch) return Status();
    out.clear();
    if (attempt == 1) break;
    connection_->EndSharedRead();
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
  connection_->EndSharedRead();
  StateDatabase& db = **opened;
  // The reply says the properties are stored: they must outlive a power
  // cut from the moment it is sent.
  Result<StateTransaction> txn =
      StateTransaction::Begin(db, Durability::Durable);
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
      "INSERT INTO dead_props(path, ns, local, dev, ino, birth, seq, element)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?8, ?6, ?7)");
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
              .Bind(8, AsColumn(id.birth))
              .Run();
      insert->Reset();
      ++carried;
    }
    if (!s.Ok()) return Report(s);
  }
  return Report(txn->Commit());
}

// The files have changed by now, so the reply tells of them whatever
// happens here; a busy file is worth a few more waits (kAfterChangeAttempts
// for each transaction) before the rows are left out of step with the
// files, which is reported even when only busy.
template <typename Change>
Status DatabasePropertyStore::AfterChange(Change change) {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  connection_->EndSharedRead();
  Status s = change(**opened);
  if (!s.Ok() && s.Kind() == ErrorKind::Unavailable) {
    connection_->Tell("dead properties left out of step with the files: " +
                      s.Message());
  }
  return Report(s);
}

Status DatabasePropertyStore::Remove(std::string_view path) {
  return AfterChange([&](StateDatabase& db) {
    return RunBatches(
        db, kAfterChangeAttempts,
        [&](bool* more) { return DeleteTreeBatch(db, path, more); }, [] {});
  });
}

Status DatabasePropertyStore::Adopt(std::string_view path, ResourceIdentity was,
                                    ResourceIdentity now) {
  return AfterChange([&](StateDatabase& db) {
    return RunBatches(
        db, kAfterChangeAttempts,
        [&](bool*) -> Status {
          Result<StateStatement> adopt = db.Prepare(
              "UPDATE dead_props SET dev = ?5, ino = ?6, birth = ?7"
              " WHERE path = ?1 AND dev = ?2 AND ino = ?3"
              " AND (birth IS NULL OR birth = ?4)");
          if (!adopt.Ok()) return adopt.Error();
          return adopt->Bind(1, path)
              .Bind(2, AsColumn(was.dev))
              .Bind(3, AsColumn(was.ino))
              .Bind(4, AsColumn(was.birth))
              .Bind(5, AsColumn(now.dev))
              .Bind(6, AsColumn(now.ino))
              .Bind(7, AsColumn(now.birth))
              .Run();
        },
        [] {});
  });
}

namespace {

// Neither tree may lie inside the other: the file operations refuse that,
// and a copy into its own source would meet its own rows again.
Status CheckApart(std::string_view from, std::string_view to) {
  if (IsAtOrBelow(from, to) || IsAtOrBelow(to, from)) {
    return Status::Internal("dead properties: " + std::string(from) + " and " +
                            std::string(to) + " overlap");
  }
  return Status();
}

}  // namespace

Status DatabasePropertyStore::Move(std::string_view from, std::string_view to) {
  Status apart = CheckApart(from, to);
  if (!apart.Ok()) return Report(apart);
  return AfterChange([&](StateDatabase& db) {
    Status s = RunBatches(
        db, kAfterChangeAttempts,
        [&](bool* more) { return DeleteTreeBatch(db, to, more); }, [] {});
    if (!s.Ok()) return s;
    return RunBatches(
        db, kAfterChangeAttempts,
        [&](bool* more) { return MoveTreeBatch(db, from, to, more); }, [] {});
  });
}

Status DatabasePropertyStore::Copy(std::string_view from, std::string_view to,
                                   bool with_members) {
  Status apart = CheckApart(from, to);
  if (!apart.Ok()) return Report(apart);
  return AfterChange([&](StateDatabase& db) {
    Status s = RunBatches(
        db, kAfterChangeAttempts,
        [&](bool* more) { return DeleteTreeBatch(db, to, more); }, [] {});
    if (!s.Ok()) return s;
    RowKey after{std::string(from), "", ""}, next;
    return RunBatches(
        db, kAfterChangeAttempts,
        [&](bool* more) {
          return CopyTreeBatch(db, from, to, with_members, after, &next, more);
        },
        [&] { after = next; });
  });
}

}  // namespace folvane
