/*
 * Stores locks, and the holds running requests have on them, as rows of the tables locks and
 * holds, so that several processes can share one database. BeginTidy opens a transaction and
 * deletes stale rows first, so the statements after it can take the rows they find at face value;
 * Unhold begins a transaction of its own without that step. The reading methods open no
 * transaction and delete nothing. ClaimLocks and ShareLocks return a LockRelease whose callback
 * points back at the table, so the table must outlive it. Paths are cleaned before they are
 * compared with the stored roots.
 */
#include "state/database_lock_table.h"

#include <map>
#include <utility>

#include "store/path_clean.h"
#include "util/process_identity.h"

namespace folvane {
namespace {

// held (column 6) counts every hold row, also one of a process that ended
// and that the next Tidy undoes; the reads that skip Tidy look closer.
constexpr const char* kRecordColumns =
    "token, root, zero_depth, duration_ns, owner_xml, expiry_ns,"
    " EXISTS (SELECT 1 FROM holds WHERE holds.token = locks.token),"
    " principal, shared";

// Instants are stored as plain integers so that SQL can compare them; ReadRecord turns the number
// back into an instant.
int64_t Nanos(LockInstant t) { return t.time_since_epoch().count(); }

// Reads a row of kRecordColumns.
LockRecord ReadRecord(const StateStatement& row) {
  // The indexes below follow the order of kRecordColumns, so a column added or moved there must
  // change here as well.
  LockRecord rec;
  rec.token = row.Text(0);
  rec.root = row.Text(1);
  rec.zero_depth = row.Int(2) != 0;
  rec.duration_ns = row.Int(3);
  rec.owner_xml = row.Text(4);
  // A NULL expiry leaves rec.expiry empty, which the rest of the code takes as a lock that does
  // not expire.
  if (!row.IsNull(5)) {
    rec.expiry = LockInstant(std::chrono::nanoseconds(row.Int(5)));
  }
  rec.in_use = row.Int(6) != 0;
  if (!row.IsNull(7)) rec.user = row.Text(7);
  rec.shared = row.Int(8) != 0;
  return rec;
}

// The locks rooted below p (not at it), as a condition on root: the key
// range [p + "/", p + "0"), "0" being the byte after "/". ?1 is p.
std::string BelowCondition(std::string_view p) {
  // For p = "/a" the range runs from "/a/" up to but not including "/a0": "/a/b" is inside, "/a"
  // and "/ab" are outside. For "/" the text holds no ?1, so callers must not bind it then. A
  // caller that adds an OR has to put parentheses around the whole.
  return p == "/" ? "root <> '/'" : "root >= ?1 || '/' AND root < ?1 || '0'";
}

// True when a row exists for the statement as bound.
Result<bool> Exists(Result<StateStatement>& query) {
  // Takes the result of Prepare as it came, so a caller can bind if it succeeded and check both
  // failures once, here. On true the statement stands on its row, and the caller can read the
  // columns.
  if (!query.Ok()) return query.Error();
  return query->Step();
}

}  // namespace

// The connection is borrowed and has to outlive the table.
DatabaseLockTable::DatabaseLockTable(StateConnection& connection)
    : connection_(&connection) {}

// Members are initialized in the order the class declares them, so own_ has to be declared before
// connection_, which reads it.
DatabaseLockTable::DatabaseLockTable(
    StateDatabase::Options options,
    std::function<void(const std::string&)> report)
    : own_(std::make_unique<StateConnection>(std::move(options),
                                             std::move(report))),
      connection_(own_.get()) {}

// Finds out this process's identity before it asks for the database, so whoever gets a handle can
// rely on self_ being set. The handle is kept after the first success. A failure to open is not
// kept, so the next call tries again.
Result<StateDatabase*> DatabaseLockTable::Database() const {
  if (db_ != nullptr) return db_;
  // A failed identity lookup is final for this table: it is reported once, and later calls return
  // the same error.
  if (self_failure_) return *self_failure_;
  if (self_.empty()) {
    Result<std::string> self = CurrentProcessIdentity();
    if (!self.Ok()) {
      self_failure_ = Report(self.Error());
      return *self_failure_;
    }
    self_ = std::move(self).Value();
  }
  Result<StateDatabase*> db = connection_->Database();
  if (db.Ok()) db_ = *db;
  return db;
}

// Works inside the caller's transaction and leaves the commit to it. Three kinds of rows go:
// temporary locks of ended processes, holds of ended processes, and expired locks without a hold.
// The holds must go before the expiry step, since a hold left by an ended process would otherwise
// keep its expired lock for another round.
Status DatabaseLockTable::Tidy(StateDatabase& db, LockInstant now) {
  // Remembers the answer for each process, so one with many rows is looked up once per call. This
  // process is entered as running from the start.
  std::map<std::string, bool> running{{self_, true}};
  auto is_running = [&running](const std::string& who) {
    // emplace leaves an existing entry alone and says so through fresh; only a new name, entered
    // as false, leads to a lookup.
    auto [it, fresh] = running.emplace(who, false);
    if (fresh) it->second = ProcessIsRunning(who);
    return it->second;
  };
  // Runs sql, whose one parameter is a text, for each of values.
  auto for_each = [&db](const char* sql,
                        const std::vector<std::string>& values) -> Status {
    if (values.empty()) return Status();
    Result<StateStatement> stmt = db.Prepare(sql);
    if (!stmt.Ok()) return stmt.Error();
    for (const std::string& value : values) {
      Status s = stmt->Bind(1, value).Run();
      if (!s.Ok()) return s;
      // The statement is used again for the next value and must be reset before it can be bound
      // anew.
      stmt->Reset();
    }
    return Status();
  };
  // Reads the first column of every row of sql that names a process which
  // no longer runs (the second column).
  auto ended = [&](const char* sql) -> Result<std::vector<std::string>> {
    Result<StateStatement> rows = db.Prepare(sql);
    if (!rows.Ok()) return rows.Error();
    // The values are collected before anything is deleted, so no SELECT is being stepped through
    // while its table changes.
    std::vector<std::string> out;
    for (;;) {
      Result<bool> row = rows->Step();
      if (!row.Ok()) return row.Error();
      if (!*row) return out;
      if (!is_running(rows->Text(1))) out.push_back(rows->Text(0));
    }
  };
  Result<std::vector<std::string>> orphaned =
      ended("SELECT token, process FROM locks WHERE process IS NOT NULL");
  if (!orphaned.Ok()) return orphaned.Error();
  Result<std::vector<std::string>> gone =
      ended("SELECT DISTINCT process, process FROM holds");
  if (!gone.Ok()) return gone.Error();
  Status s = for_each("DELETE FROM locks WHERE token = ?1", *orphaned);
  if (!s.Ok()) return s;
  s = for_each("DELETE FROM holds WHERE process = ?1", *gone);
  if (!s.Ok()) return s;
  // Held locks never expire; a lock whose expiry passed while it was held
  // goes with the first operation after its release.
  Result<StateStatement> expire = db.Prepare(
      "DELETE FROM locks WHERE expiry_ns IS NOT NULL AND expiry_ns <= ?1"
      " AND NOT EXISTS (SELECT 1 FROM holds WHERE holds.token = locks.token)");
  if (!expire.Ok()) return expire.Error();
  // The limit is inclusive: with now at 100, a lock expiring at 100 goes and one expiring at 101
  // stays. ReadLive uses the same comparison, so readers and writers agree on the instant a lock
  // ends.
  return expire->Bind(1, Nanos(now)).Run();
}

// The common start of the operations that change locks. The caller receives the handle together
// with the open transaction and must commit it, directly or through Refuse, for anything to last,
// the tidying included.
Result<DatabaseLockTable::TidyTransaction> DatabaseLockTable::BeginTidy(
    LockInstant now) {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  connection_->EndSharedRead();
  Result<StateTransaction> txn = StateTransaction::Begin(**opened);
  if (!txn.Ok()) return Report(txn.Error());
  Status tidy = Tidy(**opened, now);
  if (!tidy.Ok()) return Report(tidy);
  return TidyTransaction{*opened, std::move(txn).Value()};
}

// Commits although the operation is refused, so that Tidy's deletions are kept. It may be called
// only while the transaction holds no changes of the operation itself, since those would be
// committed too. If the commit fails, that error replaces the outcome.
Status DatabaseLockTable::Refuse(StateTransaction& txn, Status outcome) {
  Status s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return outcome;
}

Result<LockToken> DatabaseLockTable::CreateLock(LockInstant now,
                                                std::string_view root,
                                                int64_t duration_ns,
                                                std::string owner_xml,
                                                bool zero_depth, bool shared) {
  // Insert stores the empty user as a NULL principal.
  return Create(now, root, duration_ns,
                NewLock{.owner_xml = owner_xml,
                        .zero_depth = zero_depth,
                        .shared = shared,
                        .temporary = false,
                        .user = ""});
}

Result<LockToken> DatabaseLockTable::CreateLockFor(LockInstant now,
                                                   std::string_view root,
                                                   int64_t duration_ns,
                                                   std::string owner_xml,
                                                   bool zero_depth, bool shared,
                                                   std::string_view user) {
  return Create(now, root, duration_ns,
                NewLock{.owner_xml = owner_xml,
                        .zero_depth = zero_depth,
                        .shared = shared,
                        .temporary = false,
                        .user = user});
}

DatabaseLockTable::NewLock DatabaseLockTable::TemporaryLock() {
  // Exclusive, so it conflicts with any lock on the same path, but of depth zero, so it does not
  // reach the members: temporary locks on "/a" and "/a/b" can exist together.
  return NewLock{.owner_xml = "",
                 .zero_depth = true,
                 .shared = false,
                 .temporary = true,
                 .user = ""};
}

Result<LockToken> DatabaseLockTable::CreateTemporaryLock(
    LockInstant now, std::string_view path) {
  // A negative duration means no expiry. The lock ends when it is removed by its token, or in a
  // Tidy after this process has ended.
  return Create(now, path, -1, TemporaryLock());
}

// The conflict checks and the new row share one transaction, so no other process can slip a
// conflicting lock in between them.
Result<LockToken> DatabaseLockTable::Create(LockInstant now,
                                            std::string_view root,
                                            int64_t duration_ns,
                                            const NewLock& lock) {
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  Result<LockToken> token = Insert(*begun->db, now, root, duration_ns, lock);
  if (!token.Ok()) {
    // Insert finds conflicts before it writes, so there is nothing of its own to undo and the
    // tidying can be committed. After any other error the transaction is dropped uncommitted.
    if (token.Error().Kind() == ErrorKind::Locked) {
      return Refuse(begun->txn, token.Error());
    }
    return Report(token.Error());
  }
  Status s = begun->txn.Commit();
  if (!s.Ok()) return Report(s);
  return token;
}

// Runs in the caller's transaction and neither commits nor reports, which lets ShareLocks add
// several locks as one step. Its checks also see the rows added earlier in that transaction, and
// temporary locks count as conflicts like the others.
Result<LockToken> DatabaseLockTable::Insert(StateDatabase& db, LockInstant now,
                                            std::string_view root,
                                            int64_t duration_ns,
                                            const NewLock& lock) {
  std::string path = CleanResourcePath(root);
  // The locks the new one overlaps conflict with it, all of them for an
  // exclusive lock, the exclusive ones for a shared lock.
  const std::string scope = lock.shared ? " AND shared = 0" : "";

  // At the root: any lock on the same root overlaps, and a lock of infinite
  // depth also overlaps any lock below it.
  Result<StateStatement> same =
      db.Prepare("SELECT 1 FROM locks WHERE root = ?1" + scope + " LIMIT 1");
  // A failed Prepare is not lost here: Exists returns its error.
  if (same.Ok()) same->Bind(1, path);
  Result<bool> found = Exists(same);
  if (!found.Ok()) return found.Error();
  if (*found) return LockedError("the resource is locked");
  if (!lock.zero_depth) {
    Result<StateStatement> below =
        db.Prepare("SELECT 1 FROM locks WHERE " + BelowCondition(path) + scope +
                   " LIMIT 1");
    // The condition for "/" has no parameter to bind.
    if (below.Ok() && path != "/") below->Bind(1, path);
    found = Exists(below);
    if (!found.Ok()) return found.Error();
    if (*found) return LockedError("a member of the resource is locked");
  }
  // Above it: only locks of infinite depth cover this path.
  if (path != "/") {
    Result<StateStatement> above =
        db.Prepare("SELECT 1 FROM locks WHERE root = ?1 AND zero_depth = 0" +
                   scope + " LIMIT 1");
    if (!above.Ok()) return above.Error();
    std::string_view up = path;
    // Walks up one level at a time: for "/a/b/c" it asks about "/a/b", "/a" and "/". The body runs
    // before the test so that "/" itself is checked, and the outer condition keeps a path that is
    // already "/" out of the loop.
    do {
      up = ParentPath(up);
      above->Reset();
      above->Bind(1, up);
      found = above->Step();
      if (!found.Ok()) return found.Error();
      if (*found) return LockedError("an ancestor of the resource is locked");
    } while (up != "/");
  }

  Result<LockToken> token = RandomLockToken();
  if (!token.Ok()) return token.Error();
  Result<StateStatement> insert = db.Prepare(
      "INSERT INTO locks (token, root, zero_depth, duration_ns, owner_xml,"
      " expiry_ns, process, principal, shared)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert.Ok()) return insert.Error();
  insert->Bind(1, *token).Bind(2, path).Bind(3, int64_t{lock.zero_depth});
  insert->Bind(4, duration_ns).Bind(5, lock.owner_xml);
  // Zero is a duration like any other and gets an expiry; only a negative one is stored as NULL.
  if (duration_ns >= 0) {
    insert->Bind(6, Nanos(LockExpiryOf(now, duration_ns)));
  } else {
    insert->BindNull(6);
  }
  // The process column is what marks a lock as temporary. ClaimLocks, ShareLocks, LocksCovering,
  // LocksBelow and EndLocksBelow pass over rows that have one, and Tidy deletes them once the
  // process has ended.
  if (lock.temporary) {
    insert->Bind(7, self_);
  } else {
    insert->BindNull(7);
  }
  if (lock.user.empty()) {
    insert->BindNull(8);
  } else {
    insert->Bind(8, lock.user);
  }
  insert->Bind(9, int64_t{lock.shared});
  Status s = insert->Run();
  if (!s.Ok()) return s;
  return token;
}

// Reads the record, changes it in memory and writes the same values to the row, so the record
// returned matches what was committed. A lock that has expired was already dropped by BeginTidy
// and is answered as no such lock.
Result<LockRecord> DatabaseLockTable::RefreshLock(LockInstant now,
                                                  std::string_view token,
                                                  int64_t duration_ns) {
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  StateTransaction& txn = begun->txn;
  Status s;
  Result<StateStatement> query = db.Prepare(
      std::string("SELECT ") + kRecordColumns + " FROM locks WHERE token = ?1");
  if (query.Ok()) query->Bind(1, token);
  Result<bool> found = Exists(query);
  if (!found.Ok()) return Report(found.Error());
  if (!*found) return Refuse(txn, NoSuchLockError(token));
  LockRecord rec = ReadRecord(*query);
  // After Tidy every hold left belongs to a running process.
  if (rec.in_use) {
    return Refuse(txn, LockedError("the lock is in use by a request"));
  }
  rec.duration_ns = duration_ns;
  // The new expiry counts from now, not from the old one, and a negative duration turns the lock
  // into one that does not expire.
  rec.expiry.reset();
  if (duration_ns >= 0) rec.expiry = LockExpiryOf(now, duration_ns);

  Result<StateStatement> update = db.Prepare(
      "UPDATE locks SET duration_ns = ?2, expiry_ns = ?3 WHERE token = ?1");
  if (!update.Ok()) return Report(update.Error());
  update->Bind(1, token).Bind(2, duration_ns);
  if (rec.expiry) {
    update->Bind(3, Nanos(*rec.expiry));
  } else {
    update->BindNull(3);
  }
  s = update->Run();
  if (!s.Ok()) return Report(s);
  s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return rec;
}

Status DatabaseLockTable::RemoveLock(LockInstant now, std::string_view token) {
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  StateTransaction& txn = begun->txn;
  Status s;
  Result<StateStatement> query = db.Prepare(
      "SELECT EXISTS (SELECT 1 FROM holds WHERE holds.token = locks.token)"
      " FROM locks WHERE token = ?1");
  if (query.Ok()) query->Bind(1, token);
  Result<bool> found = Exists(query);
  if (!found.Ok()) return Report(found.Error());
  if (!*found) return Refuse(txn, NoSuchLockError(token));
  // A hold still present after the tidying belongs to a running process, so the lock has to stay
  // until that request releases it.
  if (query->Int(0) != 0) {
    return Refuse(txn, LockedError("the lock is in use by a request"));
  }
  Result<StateStatement> drop =
      db.Prepare("DELETE FROM locks WHERE token = ?1");
  if (!drop.Ok()) return Report(drop.Error());
  s = drop->Bind(1, token).Run();
  if (!s.Ok()) return Report(s);
  return Report(txn.Commit());
}

// Returns the rowid because the token does not single out a hold: through ShareLocks one process
// can hold the same lock several times, and each release must take away just its own row.
Result<int64_t> DatabaseLockTable::AddHold(StateDatabase& db,
                                           std::string_view token) {
  Result<StateStatement> add = db.Prepare(
      "INSERT INTO holds (token, process) VALUES (?1, ?2) RETURNING rowid");
  if (add.Ok()) add->Bind(1, token).Bind(2, self_);
  Result<bool> row = Exists(add);
  if (!row.Ok()) return row.Error();
  if (!*row) return Status::Internal("state database: no hold row");
  // The id must be read while the statement still stands on the returned row, before Run moves it
  // on.
  int64_t id = add->Int(0);
  Status s = add->Run();  // finishes the INSERT
  if (!s.Ok()) return s;
  return id;
}

// Finds one lock for the source and one for the destination, then holds them in the same
// transaction. Both are chosen before either is held, because covering skips held locks: a hold
// added for the source at once would hide a lock that covers both paths. An empty path needs no
// lock.
Result<LockRelease> DatabaseLockTable::ClaimLocks(
    LockInstant now, std::string_view source, std::string_view destination,
    const std::vector<LockToken>& tokens) {
  if (source.empty() && destination.empty()) return LockRelease();
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  StateTransaction& txn = begun->txn;

  Result<StateStatement> query = db.Prepare(
      "SELECT root, zero_depth,"
      " EXISTS (SELECT 1 FROM holds WHERE holds.token = locks.token)"
      " FROM locks WHERE token = ?1 AND process IS NULL");
  if (!query.Ok()) return Report(query.Error());
  // The first token naming an unheld lock that covers path.
  auto covering =
      [&](std::string_view raw) -> Result<std::optional<LockToken>> {
    std::string path = CleanResourcePath(raw);
    for (const LockToken& token : tokens) {
      if (token.empty()) continue;
      query->Reset();
      query->Bind(1, token);
      Result<bool> row = query->Step();
      if (!row.Ok()) return row.Error();
      // A token that is unknown, temporary or already held does not end the search; a later token
      // may still cover the path.
      if (!*row || query->Int(2) != 0) continue;
      std::string root = query->Text(0);
      bool zero_depth = query->Int(1) != 0;
      // A lock on "/a" covers "/a" whatever its depth, but "/a/b" only when its depth is infinite.
      if (root == path || (!zero_depth && LockPathLiesBelow(path, root))) {
        return std::optional<LockToken>(token);
      }
    }
    return std::optional<LockToken>();
  };

  std::optional<LockToken> source_lock, dest_lock;
  if (!source.empty()) {
    Result<std::optional<LockToken>> found = covering(source);
    if (!found.Ok()) return Report(found.Error());
    if (!*found) {
      return Refuse(txn, Status(ErrorKind::ConfirmationFailed,
                                "no condition names a lock on the resource"));
    }
    source_lock = *found;
  }
  if (!destination.empty()) {
    Result<std::optional<LockToken>> found = covering(destination);
    if (!found.Ok()) return Report(found.Error());
    if (!*found) {
      return Refuse(txn,
                    Status(ErrorKind::ConfirmationFailed,
                           "no condition names a lock on the destination"));
    }
    dest_lock = *found;
  }
  // When one infinite lock on "/a" covers both "/a/x" and "/a/y", a single hold row is enough.
  // With no source, source_lock is empty and the destination's lock stays.
  if (dest_lock == source_lock) dest_lock.reset();  // held once

  std::vector<int64_t> held;
  for (const std::optional<LockToken>& lock : {dest_lock, source_lock}) {
    if (!lock) continue;
    Result<int64_t> id = AddHold(db, *lock);
    if (!id.Ok()) return Report(id.Error());
    held.push_back(*id);
  }
  Status s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return LockRelease([this, held = std::move(held)] { Unhold(held, {}); });
}

// Unlike ClaimLocks, this does not ask whether a lock is already held, so several requests can
// hold the same lock at once. Each path gets a temporary lock as well, and either all tokens and
// paths succeed or none do.
Result<LockRelease> DatabaseLockTable::ShareLocks(
    LockInstant now, const std::vector<LockToken>& tokens,
    const std::vector<std::string>& paths) {
  if (tokens.empty() && paths.empty()) return LockRelease();
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  // A refusal rolls back: the holds and temporary locks already added go,
  // and so do Tidy's drops, which the next operation does again.
  Result<StateStatement> exists =
      db.Prepare("SELECT 1 FROM locks WHERE token = ?1 AND process IS NULL");
  if (!exists.Ok()) return Report(exists.Error());
  std::vector<int64_t> held;
  for (const LockToken& token : tokens) {
    exists->Reset();
    exists->Bind(1, token);
    Result<bool> found = exists->Step();
    if (!found.Ok()) return Report(found.Error());
    if (!*found) {
      // Returned without Refuse, whose commit would keep the holds added for earlier tokens.
      return Status(ErrorKind::ConfirmationFailed,
                    "the lock " + token + " ended meanwhile");
    }
    Result<int64_t> id = AddHold(db, token);
    if (!id.Ok()) return Report(id.Error());
    held.push_back(*id);
  }
  std::vector<LockToken> temporary;
  for (const std::string& path : paths) {
    // The paths must differ once cleaned: a second temporary lock on the same path would conflict
    // with the first and refuse the whole call.
    Result<LockToken> token = Insert(db, now, path, -1, TemporaryLock());
    if (!token.Ok()) {
      // A conflict is an ordinary answer and is not reported; other errors are.
      if (token.Error().Kind() == ErrorKind::Locked) return token.Error();
      return Report(token.Error());
    }
    temporary.push_back(std::move(token).Value());
  }
  Status s = begun->txn.Commit();
  if (!s.Ok()) return Report(s);
  // The callback carries the row ids and the temporary tokens, which is all Unhold needs to undo
  // exactly this call.
  return LockRelease(
      [this, held = std::move(held), temporary = std::move(temporary)] {
        Unhold(held, temporary);
      });
}

void DatabaseLockTable::Unhold(const std::vector<int64_t>& holds,
                               const std::vector<LockToken>& temporary) {
  // A release that fails (the database busy past its timeout) leaves the
  // rows; they go as soon as this process has ended, with the next
  // operation of any process.
  connection_->EndSharedRead();
  // db_ is set by now: a release with something to undo exists only after BeginTidy obtained the
  // handle.
  Result<StateTransaction> txn = StateTransaction::Begin(*db_);
  if (!txn.Ok()) return;
  // A hold may be gone already, for instance through EndLocksBelow; deleting nothing is then no
  // error. The process condition keeps the id from reaching a row of another process.
  Result<StateStatement> unhold =
      db_->Prepare("DELETE FROM holds WHERE rowid = ?1 AND process = ?2");
  if (!unhold.Ok()) return;
  for (int64_t id : holds) {
    unhold->Reset();
    // Leaving early drops the transaction uncommitted, so the holds and temporary locks of one
    // release go together or stay together.
    if (!unhold->Bind(1, id).Bind(2, self_).Run().Ok()) return;
  }
  Result<StateStatement> drop =
      db_->Prepare("DELETE FROM locks WHERE token = ?1 AND process = ?2");
  if (!drop.Ok()) return;
  for (const LockToken& token : temporary) {
    drop->Reset();
    if (!drop->Bind(1, token).Bind(2, self_).Run().Ok()) return;
  }
  txn->Commit().IgnoreError();
}

// Ends locks even while requests hold them, together with those holds; temporary locks are spared.
// The later release of such a hold finds no row and does nothing.
Status DatabaseLockTable::EndLocksBelow(LockInstant now, std::string_view path,
                                        bool with_root) {
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  std::string p = CleanResourcePath(path);
  // The parentheses keep the process test in force for both sides of the OR, since AND binds
  // tighter in SQL.
  std::string where = "process IS NULL AND (" + BelowCondition(p) +
                      (with_root ? " OR root = ?2)" : ")");
  // The holds must be deleted first: they are found through the lock rows, which the second
  // statement removes.
  Result<StateStatement> holds = db.Prepare(
      "DELETE FROM holds WHERE token IN (SELECT token FROM locks WHERE " +
      where + ")");
  if (!holds.Ok()) return Report(holds.Error());
  Result<StateStatement> locks = db.Prepare("DELETE FROM locks WHERE " + where);
  if (!locks.Ok()) return Report(locks.Error());
  for (StateStatement* stmt : {&*holds, &*locks}) {
    // For "/" the condition has no ?1, while the root keeps its number ?2, so each parameter is
    // bound only where it occurs.
    if (p != "/") stmt->Bind(1, p);
    if (with_root) stmt->Bind(2, p);
    Status s = stmt->Run();
    if (!s.Ok()) return Report(s);
  }
  return Report(begun->txn.Commit());
}

// Tells a live hold from one that an ended process left and no Tidy has removed yet. A failed
// query answers false, as if there were no holder.
bool DatabaseLockTable::HeldByRunning(StateDatabase& db,
                                      std::string_view token) const {
  Result<StateStatement> query =
      db.Prepare("SELECT process FROM holds WHERE token = ?1");
  if (!query.Ok()) return false;
  query->Bind(1, token);
  for (;;) {
    Result<bool> row = query->Step();
    if (!row.Ok() || !*row) return false;
    std::string holder = query->Text(0);
    // Comparing with self_ first spares the process lookup for this process's own holds.
    if (holder == self_ || ProcessIsRunning(holder)) return true;
  }
}

// Expects the query reset and bound, with the columns of kRecordColumns, and applies to each row
// the rules Tidy would, without deleting anything.
Result<std::vector<LockRecord>> DatabaseLockTable::ReadLive(
    StateDatabase& db, StateStatement& query, LockInstant now) const {
  std::vector<LockRecord> out;
  for (;;) {
    Result<bool> row = query.Step();
    if (!row.Ok()) return Report(row.Error());
    if (!*row) return out;
    LockRecord rec = ReadRecord(query);
    // Must come before the expiry test, which relies on it. With expiry 50 and now 60, a lock held
    // by a running process is listed; one held only by an ended process is left out.
    if (rec.in_use) rec.in_use = HeldByRunning(db, rec.token);
    if (rec.expiry && *rec.expiry <= now && !rec.in_use) continue;
    out.push_back(std::move(rec));
  }
}

Result<std::vector<LockRecord>> DatabaseLockTable::LocksCovering(
    LockInstant now, std::string_view path) const {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  // Reads only, without the write lock, so a PROPFIND over many resources
  // never waits for writers: a lock that expired but was not dropped yet is
  // left out here as the next operation would drop it.
  Result<StateStatement> query =
      (*opened)->Prepare(std::string("SELECT ") + kRecordColumns +
                         " FROM locks WHERE root = ?1 AND process IS NULL"
                         " AND (zero_depth = 0 OR ?2) ORDER BY rowid");
  if (!query.Ok()) return Report(query.Error());
  std::vector<LockRecord> out;
  std::string cleaned = CleanResourcePath(path);
  Status failed;
  // The walk goes on after a failure, so the callback returns at once from then on and the first
  // error is kept for the end.
  ForPathAndAncestors(cleaned, [&](std::string_view p) {
    if (!failed.Ok()) return;
    query->Reset();
    // ?2 is true only for the path itself, so a lock of depth zero counts there and not on an
    // ancestor: for "/a/b", such a lock on "/a" is not listed.
    query->Bind(1, p).Bind(2, int64_t{p == cleaned});
    Result<std::vector<LockRecord>> found = ReadLive(**opened, *query, now);
    if (!found.Ok()) {
      failed = found.Error();
      return;
    }
    for (LockRecord& rec : *found) out.push_back(std::move(rec));
  });
  if (!failed.Ok()) return failed;
  return out;
}

// Lists only locks rooted strictly below the path; one on the path itself is left to
// LocksCovering.
Result<std::vector<LockRecord>> DatabaseLockTable::LocksBelow(
    LockInstant now, std::string_view path) const {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  std::string p = CleanResourcePath(path);
  Result<StateStatement> query = (*opened)->Prepare(
      std::string("SELECT ") + kRecordColumns +
      " FROM locks WHERE process IS NULL AND " + BelowCondition(p));
  if (!query.Ok()) return Report(query.Error());
  if (p != "/") query->Bind(1, p);
  return ReadLive(**opened, *query, now);
}

// Takes no instant and so does not judge expiry: a lock past its time is found until a Tidy drops
// it, and temporary locks are found too. A database error gives the same empty answer as an
// unknown token.
std::optional<LockRecord> DatabaseLockTable::Find(
    std::string_view token) const {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return std::nullopt;
  Result<StateStatement> query = (*opened)->Prepare(
      std::string("SELECT ") + kRecordColumns + " FROM locks WHERE token = ?1");
  if (query.Ok()) query->Bind(1, token);
  Result<bool> found = Exists(query);
  if (!found.Ok() || !*found) return std::nullopt;
  LockRecord rec = ReadRecord(*query);
  if (rec.in_use) rec.in_use = HeldByRunning(**opened, rec.token);
  return rec;
}

// Counts the rows as they stand, with temporary locks and expired ones not yet dropped; a failure
// counts as 0.
size_t DatabaseLockTable::Size() const {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return 0;
  Result<StateStatement> query =
      (*opened)->Prepare("SELECT count(*) FROM locks");
  Result<bool> found = Exists(query);
  if (!found.Ok() || !*found) return 0;
  return static_cast<size_t>(query->Int(0));
}

}  // namespace folvane
