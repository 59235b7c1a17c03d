#include "state/database_lock_table.h"

#include <map>
#include <utility>

#include "state/process_identity.h"
#include "store/path_clean.h"

namespace folvane {
namespace {

constexpr const char* kRecordColumns =
    "token, root, zero_depth, duration_ns, owner_xml, expiry_ns, holder";

int64_t Nanos(LockInstant t) { return t.time_since_epoch().count(); }

// Reads a row of kRecordColumns; held is left to the caller, who knows
// whether the holder still runs.
LockRecord ReadRecord(const StateStatement& row) {
  LockRecord rec;
  rec.token = row.Text(0);
  rec.root = row.Text(1);
  rec.zero_depth = row.Int(2) != 0;
  rec.duration_ns = row.Int(3);
  rec.owner_xml = row.Text(4);
  if (!row.IsNull(5)) {
    rec.expiry = LockInstant(std::chrono::nanoseconds(row.Int(5)));
  }
  rec.held = !row.IsNull(6);
  return rec;
}

Status LockedError(std::string_view what) {
  return Status(ErrorKind::Locked, std::string(what));
}

Status NoSuchLockError(std::string_view token) {
  std::string msg = "no lock with token ";
  msg.append(token);
  return Status(ErrorKind::NoSuchLock, std::move(msg));
}

// True when a row exists for the statement as bound.
Result<bool> Exists(Result<StateStatement>& query) {
  if (!query.Ok()) return query.Error();
  return query->Step();
}

}  // namespace

DatabaseLockTable::DatabaseLockTable(
    StateDatabase::Options options,
    std::function<void(const std::string&)> report)
    : options_(std::move(options)), report_(std::move(report)) {}

Status DatabaseLockTable::Report(Status s) const {
  if (!s.Ok() && s.Kind() != ErrorKind::Unavailable && !reported_) {
    reported_ = true;
    if (report_) report_(s.Message());
  }
  return s;
}

Result<StateDatabase*> DatabaseLockTable::Database() const {
  if (db_) return db_.get();
  if (open_failure_) return *open_failure_;
  Result<std::string> self = CurrentProcessIdentity();
  if (!self.Ok()) {
    open_failure_ = Report(self.Error());
    return *open_failure_;
  }
  Result<std::unique_ptr<StateDatabase>> db = StateDatabase::Open(options_);
  if (!db.Ok()) {
    // Busy while a new file was being set up is worth a retry by the
    // client; everything else stays refused for this process.
    if (db.Error().Kind() == ErrorKind::Unavailable) return db.Error();
    open_failure_ = Report(db.Error());
    return *open_failure_;
  }
  self_ = std::move(self).Value();
  db_ = std::move(db).Value();
  return db_.get();
}

Status DatabaseLockTable::Tidy(StateDatabase& db, LockInstant now) {
  Result<StateStatement> marked = db.Prepare(
      "SELECT token, process, holder FROM locks"
      " WHERE process IS NOT NULL OR holder IS NOT NULL");
  if (!marked.Ok()) return marked.Error();
  std::map<std::string, bool> running{{self_, true}};
  auto is_running = [&running](const std::string& who) {
    auto [it, fresh] = running.emplace(who, false);
    if (fresh) it->second = ProcessIsRunning(who);
    return it->second;
  };
  std::vector<std::string> orphaned, unheld;
  for (;;) {
    Result<bool> row = marked->Step();
    if (!row.Ok()) return row.Error();
    if (!*row) break;
    if (!marked->IsNull(1) && !is_running(marked->Text(1))) {
      orphaned.push_back(marked->Text(0));
    } else if (!marked->IsNull(2) && !is_running(marked->Text(2))) {
      unheld.push_back(marked->Text(0));
    }
  }
  // Runs sql, whose one parameter is a token, for each of tokens.
  auto for_each_token =
      [&db](const char* sql, const std::vector<std::string>& tokens) -> Status {
    if (tokens.empty()) return Status();
    Result<StateStatement> stmt = db.Prepare(sql);
    if (!stmt.Ok()) return stmt.Error();
    for (const std::string& token : tokens) {
      Status s = stmt->Bind(1, token).Run();
      if (!s.Ok()) return s;
      stmt->Reset();
    }
    return Status();
  };
  Status s = for_each_token("DELETE FROM locks WHERE token = ?1", orphaned);
  if (!s.Ok()) return s;
  s = for_each_token("UPDATE locks SET holder = NULL WHERE token = ?1", unheld);
  if (!s.Ok()) return s;
  // Held locks never expire; a lock whose expiry passed while it was held
  // goes with the first operation after its release.
  Result<StateStatement> expire = db.Prepare(
      "DELETE FROM locks WHERE expiry_ns IS NOT NULL AND expiry_ns <= ?1"
      " AND holder IS NULL");
  if (!expire.Ok()) return expire.Error();
  return expire->Bind(1, Nanos(now)).Run();
}

Result<DatabaseLockTable::TidyTransaction> DatabaseLockTable::BeginTidy(
    LockInstant now) {
  Result<StateDatabase*> opened = Database();
  if (!opened.Ok()) return opened.Error();
  Result<StateTransaction> txn = StateTransaction::Begin(**opened);
  if (!txn.Ok()) return Report(txn.Error());
  Status tidy = Tidy(**opened, now);
  if (!tidy.Ok()) return Report(tidy);
  return TidyTransaction{*opened, std::move(txn).Value()};
}

Status DatabaseLockTable::Refuse(StateTransaction& txn, Status outcome) {
  Status s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return outcome;
}

Result<LockToken> DatabaseLockTable::CreateLock(LockInstant now,
                                                std::string_view root,
                                                int64_t duration_ns,
                                                std::string owner_xml,
                                                bool zero_depth) {
  return Create(now, root, duration_ns, owner_xml, zero_depth, false);
}

Result<LockToken> DatabaseLockTable::CreateTemporaryLock(
    LockInstant now, std::string_view path) {
  return Create(now, path, -1, "", true, true);
}

Result<LockToken> DatabaseLockTable::Create(LockInstant now,
                                            std::string_view root,
                                            int64_t duration_ns,
                                            const std::string& owner_xml,
                                            bool zero_depth, bool temporary) {
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  StateTransaction& txn = begun->txn;
  std::string path = CleanResourcePath(root);

  // At the root: any lock on the same root conflicts, and a lock of infinite
  // depth also conflicts with any lock below it. Below p is the key range
  // [p + "/", p + "0"), "0" being the byte after "/".
  Result<StateStatement> same =
      db.Prepare("SELECT 1 FROM locks WHERE root = ?1");
  if (same.Ok()) same->Bind(1, path);
  Result<bool> found = Exists(same);
  if (!found.Ok()) return Report(found.Error());
  if (*found) return Refuse(txn, LockedError("the resource is locked"));
  if (!zero_depth) {
    Result<StateStatement> below =
        path == "/" ? db.Prepare("SELECT 1 FROM locks LIMIT 1")
                    : db.Prepare(
                          "SELECT 1 FROM locks WHERE root >= ?1 || '/'"
                          " AND root < ?1 || '0' LIMIT 1");
    if (below.Ok() && path != "/") below->Bind(1, path);
    found = Exists(below);
    if (!found.Ok()) return Report(found.Error());
    if (*found)
      return Refuse(txn, LockedError("a member of the resource is locked"));
  }
  // Above it: only locks of infinite depth cover this path.
  if (path != "/") {
    Result<StateStatement> above =
        db.Prepare("SELECT 1 FROM locks WHERE root = ?1 AND zero_depth = 0");
    if (!above.Ok()) return Report(above.Error());
    std::string_view up = path;
    do {
      up = ParentPath(up);
      above->Reset();
      above->Bind(1, up);
      found = above->Step();
      if (!found.Ok()) return Report(found.Error());
      if (*found) {
        return Refuse(txn,
                      LockedError("an ancestor of the resource is locked"));
      }
    } while (up != "/");
  }

  Result<StateStatement> counter =
      db.Prepare("UPDATE token_counter SET value = value + 1 RETURNING value");
  found = Exists(counter);
  if (!found.Ok()) return Report(found.Error());
  if (!*found) return Report(Status::Internal("state database: no counter"));
  LockToken token = std::to_string(static_cast<uint64_t>(counter->Int(0)));
  Status s = counter->Run();  // finishes the UPDATE
  if (!s.Ok()) return Report(s);

  Result<StateStatement> insert = db.Prepare(
      "INSERT INTO locks (token, root, zero_depth, duration_ns, owner_xml,"
      " expiry_ns, process) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert.Ok()) return Report(insert.Error());
  insert->Bind(1, token).Bind(2, path).Bind(3, int64_t{zero_depth});
  insert->Bind(4, duration_ns).Bind(5, owner_xml);
  if (duration_ns >= 0) {
    insert->Bind(6, Nanos(LockExpiryOf(now, duration_ns)));
  } else {
    insert->BindNull(6);
  }
  if (temporary) {
    insert->Bind(7, self_);
  } else {
    insert->BindNull(7);
  }
  s = insert->Run();
  if (!s.Ok()) return Report(s);
  s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return token;
}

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
  // After Tidy every mark left belongs to a running process.
  if (rec.held) {
    return Refuse(txn, LockedError("the lock is in use by a request"));
  }
  rec.duration_ns = duration_ns;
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
  Result<StateStatement> query =
      db.Prepare("SELECT holder FROM locks WHERE token = ?1");
  if (query.Ok()) query->Bind(1, token);
  Result<bool> found = Exists(query);
  if (!found.Ok()) return Report(found.Error());
  if (!*found) return Refuse(txn, NoSuchLockError(token));
  if (!query->IsNull(0)) {
    return Refuse(txn, LockedError("the lock is in use by a request"));
  }
  Result<StateStatement> drop =
      db.Prepare("DELETE FROM locks WHERE token = ?1");
  if (!drop.Ok()) return Report(drop.Error());
  s = drop->Bind(1, token).Run();
  if (!s.Ok()) return Report(s);
  return Report(txn.Commit());
}

Result<LockRelease> DatabaseLockTable::HoldLocks(
    LockInstant now, std::string_view source, std::string_view destination,
    const std::vector<IfCondition>& conditions) {
  if (source.empty() && destination.empty()) return LockRelease();
  Result<TidyTransaction> begun = BeginTidy(now);
  if (!begun.Ok()) return begun.Error();
  StateDatabase& db = *begun->db;
  StateTransaction& txn = begun->txn;
  Status s;

  Result<StateStatement> query =
      db.Prepare("SELECT root, zero_depth, holder FROM locks WHERE token = ?1");
  if (!query.Ok()) return Report(query.Error());
  // The first condition naming an unheld lock that covers path.
  auto covering =
      [&](std::string_view raw) -> Result<std::optional<LockToken>> {
    std::string path = CleanResourcePath(raw);
    for (const IfCondition& cond : conditions) {
      if (cond.state_token.empty()) continue;
      query->Reset();
      query->Bind(1, cond.state_token);
      Result<bool> row = query->Step();
      if (!row.Ok()) return row.Error();
      if (!*row || !query->IsNull(2)) continue;
      std::string root = query->Text(0);
      bool zero_depth = query->Int(1) != 0;
      if (root == path || (!zero_depth && LockPathLiesBelow(path, root))) {
        return std::optional<LockToken>(cond.state_token);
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
  if (dest_lock == source_lock) dest_lock.reset();  // held once

  std::vector<LockToken> held;  // released in this order
  Result<StateStatement> mark =
      db.Prepare("UPDATE locks SET holder = ?2 WHERE token = ?1");
  if (!mark.Ok()) return Report(mark.Error());
  for (const std::optional<LockToken>& lock : {dest_lock, source_lock}) {
    if (!lock) continue;
    mark->Reset();
    s = mark->Bind(1, *lock).Bind(2, self_).Run();
    if (!s.Ok()) return Report(s);
    held.push_back(*lock);
  }
  s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return LockRelease([this, held = std::move(held)] { Unhold(held); });
}

void DatabaseLockTable::Unhold(const std::vector<LockToken>& tokens) {
  // A release that fails (the database busy past its timeout) leaves the
  // marks; they go as soon as this process has ended, with the next
  // operation of any process.
  Result<StateTransaction> txn = StateTransaction::Begin(*db_);
  if (!txn.Ok()) return;
  Result<StateStatement> unmark = db_->Prepare(
      "UPDATE locks SET holder = NULL WHERE token = ?1 AND holder = ?2");
  if (!unmark.Ok()) return;
  for (const LockToken& token : tokens) {
    unmark->Reset();
    if (!unmark->Bind(1, token).Bind(2, self_).Run().Ok()) return;
  }
  txn->Commit().IgnoreError();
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
                         " AND (zero_depth = 0 OR ?2)");
  if (!query.Ok()) return Report(query.Error());
  std::vector<LockRecord> out;
  std::string cleaned = CleanResourcePath(path);
  Status failed;
  ForPathAndAncestors(cleaned, [&](std::string_view p) {
    if (!failed.Ok()) return;
    query->Reset();
    query->Bind(1, p).Bind(2, int64_t{p == cleaned});
    Result<bool> row = query->Step();
    if (!row.Ok()) {
      failed = row.Error();
      return;
    }
    if (!*row) return;
    LockRecord rec = ReadRecord(*query);
    if (rec.held) {
      std::string holder = query->Text(6);
      rec.held = holder == self_ || ProcessIsRunning(holder);
    }
    if (rec.expiry && *rec.expiry <= now && !rec.held) return;
    out.push_back(std::move(rec));
  });
  if (!failed.Ok()) return Report(failed);
  return out;
}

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
  if (rec.held) {
    std::string holder = query->Text(6);
    rec.held = holder == self_ || ProcessIsRunning(holder);
  }
  return rec;
}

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
