#include "postgres/pg_lock_table.h"

#include <limits>
#include <tuple>
#include <utility>

#include "store/path_clean.h"

namespace folvane {
namespace {

// The table's advisory lock, in the program's two-key space.
constexpr const char* kTableLock =
    "SELECT pg_advisory_xact_lock(1718578294, 2)";

// The holder keys of the sessions alive in this database: the bigint
// advisory locks (objsubid 1) granted, put back together from the halves
// pg_locks shows. Read only where a row names another session's key.
#define FOLVANE_LIVE_KEYS                                           \
  "SELECT (k.classid::int8 << 32) | k.objid::int8 FROM pg_locks k"  \
  " WHERE k.locktype = 'advisory' AND k.granted AND k.objsubid = 1" \
  " AND k.database = (SELECT oid FROM pg_database"                  \
  " WHERE datname = current_database())"

// The server's time in nanoseconds: the arrival of the statement, one
// value for every statement of one round trip.
#define FOLVANE_SERVER_NOW \
  "(extract(epoch FROM statement_timestamp()) * 1000000000)::int8"

// A read's time: the caller's ($1) or, when NULL, the server's.
#define FOLVANE_READ_NOW "coalesce($1::int8, " FOLVANE_SERVER_NOW ")"

// The columns of a record, for a read: $1 the clock as above, $2 this
// session's key. in_use counts the holds of live sessions only, so that a
// read needs no tidying first.
#define FOLVANE_RECORD                                                \
  "SELECT l.token, l.root, l.zero_depth, l.duration_ns, l.owner_xml," \
  " l.expiry_ns, EXISTS (SELECT 1 FROM folvane_holds h"               \
  " WHERE h.token = l.token AND (h.holder = $2::int8 OR h.holder IN " \
  "(" FOLVANE_LIVE_KEYS                                               \
  ")))"                                                               \
  " AS in_use, l.principal, " FOLVANE_READ_NOW                        \
  " AS now_ns, l.shared, l.made FROM folvane_locks l"

// The locks alive as of the read's time, nearest the path first.
#define FOLVANE_LIVE(condition)                                              \
  "SELECT * FROM (" FOLVANE_RECORD " WHERE l.holder IS NULL AND (" condition \
  ")) r WHERE r.expiry_ns IS NULL OR r.expiry_ns > r.now_ns"                 \
  " OR r.in_use ORDER BY length(r.root) DESC, r.root, r.made"

// Roots strictly below the path p: the range from p "/" up to p "0", '0'
// being the byte after '/'; below "/" is every root but it.
#define FOLVANE_BELOW(p)                            \
  "((root >= " p " || '\\x2f'::bytea AND root < " p \
  " || '\\x30'::bytea)"                             \
  " OR (" p " = '\\x2f'::bytea AND root <> '\\x2f'::bytea))"

// The conflict check and the insertion in one. The locks the new one
// overlaps: at the root any, above it those of infinite depth, below it any
// when the new one is of infinite depth; of those, all conflict with an
// exclusive lock, the exclusive ones with a shared lock ($10). $9 the
// ancestors of the root.
constexpr const char* kInsert =
    "INSERT INTO folvane_locks (token, root, zero_depth, duration_ns,"
    " owner_xml, expiry_ns, holder, principal, shared)"
    " SELECT $1::bytea, $2::bytea, $3::bool, $4::int8, $5::bytea, $6::int8,"
    " $7::int8, $8::bytea, $10::bool"
    " WHERE NOT EXISTS (SELECT 1 FROM folvane_locks WHERE"
    " (root = $2::bytea OR (root = ANY($9::bytea[]) AND NOT zero_depth)"
    " OR (NOT $3::bool AND " FOLVANE_BELOW("$2::bytea") "))"
    " AND NOT (shared AND $10::bool))"
    " RETURNING 1";

constexpr const char* kAddHold =
    "INSERT INTO folvane_holds (token, holder)"
    " SELECT token, $2::int8 FROM folvane_locks"
    " WHERE token = $1::bytea AND holder IS NULL RETURNING id";

// Inside a change, after the tidying: every hold left is a live one.
constexpr const char* kHeldRecord =
    "SELECT l.token, l.root, l.zero_depth, l.duration_ns, l.owner_xml,"
    " l.expiry_ns, EXISTS (SELECT 1 FROM folvane_holds h"
    " WHERE h.token = l.token), l.principal, $2::int8, l.shared, l.made"
    " FROM folvane_locks l WHERE l.token = $1::bytea AND l.holder IS NULL";

constexpr const char* kUnhold =
    "WITH gone AS (DELETE FROM folvane_holds"
    " WHERE id = ANY($1::int8[]) AND holder = $3::int8)"
    " DELETE FROM folvane_locks WHERE token = ANY($2::bytea[])"
    " AND holder = $3::int8";

constexpr const char* kEndBelow =
    "WITH doomed AS (SELECT token FROM folvane_locks WHERE holder IS NULL"
    " AND (" FOLVANE_BELOW("$1::bytea") " OR ($2::bool AND root = $1::bytea))),"
    " gone AS (DELETE FROM folvane_holds"
    " WHERE token IN (SELECT token FROM doomed))"
    " DELETE FROM folvane_locks WHERE token IN (SELECT token FROM doomed)";

int64_t Nanos(LockInstant t) { return t.time_since_epoch().count(); }

// a + b, held at the ends of the range instead of wrapping.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// The ancestors of a cleaned path, nearest first, without the path itself.
std::vector<std::string> Ancestors(std::string_view path) {
  std::vector<std::string> out;
  ForPathAndAncestors(path, [&](std::string_view p) {
    if (p != path) out.emplace_back(p);
  });
  return out;
}

Status Confirmation(std::string_view what) {
  return Status(ErrorKind::ConfirmationFailed, std::string(what));
}

}  // namespace

const PgLockTable::NewLock PgLockTable::kTemporaryLock{.owner_xml = "",
                                                       .zero_depth = true,
                                                       .shared = false,
                                                       .temporary = true,
                                                       .user = ""};

PgParams& PgLockTable::Clock(PgParams& params, LockInstant now) const {
  return c_->CallerClock() ? params.Int(Nanos(now)) : params.Null();
}

Result<int64_t> PgLockTable::BeginTidy(LockInstant now) {
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  const std::string me = std::to_string(c_->Holder());
  const std::string at =
      c_->CallerClock() ? std::to_string(Nanos(now)) : FOLVANE_SERVER_NOW;
  // One round trip: a lock's changes are few statements, and each costs
  // one. Held locks never expire; one whose time passed while it was held
  // goes with the first change after its release.
  Result<PgResult> begun = c_->Begin(
      std::string(kTableLock) + "; DELETE FROM folvane_holds WHERE holder <> " +
      me +
      " AND holder NOT IN (" FOLVANE_LIVE_KEYS
      "); DELETE FROM folvane_locks WHERE holder IS NOT NULL AND holder <> " +
      me +
      " AND holder NOT IN (" FOLVANE_LIVE_KEYS
      "); DELETE FROM folvane_locks l WHERE expiry_ns <= " +
      at +
      " AND NOT EXISTS (SELECT 1 FROM folvane_holds h"
      " WHERE h.token = l.token); SELECT " +
      at);
  if (!begun.Ok()) return Report(begun.Error());
  return static_cast<int64_t>(std::stoll(begun->Text(0, 0)));
}

Status PgLockTable::Refuse(Status outcome) {
  Status s = c_->Commit();
  if (!s.Ok()) return Report(s);
  return outcome;
}

Result<LockToken> PgLockTable::CreateLock(LockInstant now,
                                          std::string_view root,
                                          int64_t duration_ns,
                                          std::string owner_xml,
                                          bool zero_depth, bool shared) {
  return Create(now, root, duration_ns,
                NewLock{.owner_xml = owner_xml,
                        .zero_depth = zero_depth,
                        .shared = shared,
                        .temporary = false,
                        .user = ""});
}

Result<LockToken> PgLockTable::CreateLockFor(LockInstant now,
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

Result<LockToken> PgLockTable::CreateTemporaryLock(LockInstant now,
                                                   std::string_view path) {
  return Create(now, path, -1, kTemporaryLock);
}

Result<LockToken> PgLockTable::Create(LockInstant now, std::string_view root,
                                      int64_t duration_ns,
                                      const NewLock& lock) {
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  PgTransaction txn(*c_);
  // A refusal commits too: what the tidying dropped stays dropped.
  return Insert(*at, root, duration_ns, lock, &txn);
}

Result<LockToken> PgLockTable::Insert(int64_t at, std::string_view root,
                                      int64_t duration_ns, const NewLock& lock,
                                      PgTransaction* commit) {
  std::string path = CleanResourcePath(root);
  Result<LockToken> token = RandomLockToken();
  if (!token.Ok()) return token.Error();
  PgParams p;
  p.Bytes(*token).Bytes(path).Bool(lock.zero_depth).Int(duration_ns);
  p.Bytes(lock.owner_xml);
  if (duration_ns >= 0) {
    p.Int(Nanos(
        LockExpiryOf(LockInstant(std::chrono::nanoseconds(at)), duration_ns)));
  } else {
    p.Null();
  }
  if (lock.temporary) {
    p.Int(c_->Holder());
  } else {
    p.Null();
  }
  if (lock.user.empty()) {
    p.Null();
  } else {
    p.Bytes(lock.user);
  }
  p.BytesArray(Ancestors(path)).Bool(lock.shared);
  Result<PgResult> done = commit != nullptr ? commit->RunThenCommit(kInsert, p)
                                            : c_->Run(kInsert, p);
  if (!done.Ok()) return Report(done.Error());
  if (done->Rows() == 0) {
    return LockedError("a conflicting lock is on the path, above or below");
  }
  return token;
}

Result<LockRecord> PgLockTable::RefreshLock(LockInstant now,
                                            std::string_view token,
                                            int64_t duration_ns) {
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  PgTransaction txn(*c_);
  PgParams p;
  p.Bytes(token).Int(*at);
  Result<PgResult> found = c_->Run(kHeldRecord, p);
  if (!found.Ok()) return Report(found.Error());
  if (found->Rows() == 0) {
    Status s = txn.Commit();
    return s.Ok() ? NoSuchLockError(token) : Report(s);
  }
  LockRecord rec = Records(*found, now).front();
  if (rec.in_use) {
    Status s = txn.Commit();
    return s.Ok() ? LockedError("the lock is in use by a request") : Report(s);
  }
  rec.duration_ns = duration_ns;
  rec.expiry.reset();
  PgParams u;
  u.Bytes(token).Int(duration_ns);
  if (duration_ns >= 0) {
    rec.expiry = LockExpiryOf(now, duration_ns);
    u.Int(Nanos(
        LockExpiryOf(LockInstant(std::chrono::nanoseconds(*at)), duration_ns)));
  } else {
    u.Null();
  }
  Result<PgResult> updated = txn.RunThenCommit(
      "UPDATE folvane_locks SET duration_ns = $2::int8, expiry_ns = $3::int8"
      " WHERE token = $1::bytea",
      u);
  if (!updated.Ok()) return Report(updated.Error());
  return rec;
}

Status PgLockTable::RemoveLock(LockInstant now, std::string_view token) {
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  PgTransaction txn(*c_);
  PgParams p;
  p.Bytes(token);
  // The lock goes unless a request holds it; what the row count and the
  // hold say tell the three outcomes apart.
  Result<PgResult> done = txn.RunThenCommit(
      "WITH l AS (SELECT token, EXISTS (SELECT 1 FROM folvane_holds h"
      " WHERE h.token = folvane_locks.token) AS held FROM folvane_locks"
      " WHERE token = $1::bytea AND holder IS NULL),"
      " d AS (DELETE FROM folvane_locks WHERE token IN"
      " (SELECT token FROM l WHERE NOT held) RETURNING 1)"
      " SELECT held FROM l",
      p);
  if (!done.Ok()) return Report(done.Error());
  if (done->Rows() == 0) return NoSuchLockError(token);
  if (done->Bool(0, 0)) return LockedError("the lock is in use by a request");
  return Status();
}

Result<std::optional<int64_t>> PgLockTable::AddHold(std::string_view token,
                                                    PgTransaction* commit) {
  PgParams p;
  p.Bytes(token).Int(c_->Holder());
  Result<PgResult> added = commit != nullptr
                               ? commit->RunThenCommit(kAddHold, p)
                               : c_->Run(kAddHold, p);
  if (!added.Ok()) return added.Error();
  if (added->Rows() == 0) return std::optional<int64_t>();
  return std::optional<int64_t>(added->Int(0, 0));
}

Result<LockRelease> PgLockTable::ClaimLocks(
    LockInstant now, std::string_view source, std::string_view destination,
    const std::vector<LockToken>& tokens) {
  if (source.empty() && destination.empty()) return LockRelease();
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  PgTransaction txn(*c_);
  // The first token naming an unheld lock that covers path.
  auto covering =
      [&](std::string_view raw) -> Result<std::optional<LockToken>> {
    std::string path = CleanResourcePath(raw);
    for (const LockToken& token : tokens) {
      if (token.empty()) continue;
      PgParams p;
      p.Bytes(token).Int(*at);
      Result<PgResult> row = c_->Run(kHeldRecord, p);
      if (!row.Ok()) return row.Error();
      if (row->Rows() == 0 || row->Bool(0, 6)) continue;
      std::string root = row->Bytes(0, 1);
      bool zero_depth = row->Bool(0, 2);
      if (root == path || (!zero_depth && LockPathLiesBelow(path, root))) {
        return std::optional<LockToken>(token);
      }
    }
    return std::optional<LockToken>();
  };
  std::optional<LockToken> source_lock, dest_lock;
  for (auto [raw, lock, what] :
       {std::tuple{source, &source_lock, "the resource"},
        std::tuple{destination, &dest_lock, "the destination"}}) {
    if (raw.empty()) continue;
    Result<std::optional<LockToken>> found = covering(raw);
    if (!found.Ok()) return Report(found.Error());
    if (!*found) {
      Status s = txn.Commit();
      if (!s.Ok()) return Report(s);
      return Confirmation(std::string("no condition names a lock on ") + what);
    }
    *lock = *found;
  }
  if (dest_lock == source_lock) dest_lock.reset();  // held once
  std::vector<int64_t> held;
  for (const std::optional<LockToken>& lock : {dest_lock, source_lock}) {
    if (!lock) continue;
    Result<std::optional<int64_t>> id = AddHold(*lock, nullptr);
    if (!id.Ok()) return Report(id.Error());
    if (*id) held.push_back(**id);
  }
  Status s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return LockRelease([this, holder = c_->Holder(), held = std::move(held)] {
    Unhold(holder, held, {});
  });
}

Result<LockRelease> PgLockTable::ShareLocks(
    LockInstant now, const std::vector<LockToken>& tokens,
    const std::vector<std::string>& paths) {
  if (tokens.empty() && paths.empty()) return LockRelease();
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  // A refusal rolls back: the holds and temporary locks already added go,
  // and so does the tidying, which the next change does again.
  PgTransaction txn(*c_);
  std::vector<int64_t> held;
  for (const LockToken& token : tokens) {
    Result<std::optional<int64_t>> id =
        AddHold(token, tokens.size() + paths.size() == 1 ? &txn : nullptr);
    if (!id.Ok()) return Report(id.Error());
    if (!*id) return Confirmation("the lock " + token + " ended meanwhile");
    held.push_back(**id);
  }
  // A single step commits with it: its refusal leaves nothing else added.
  const bool single = tokens.size() + paths.size() == 1;
  std::vector<LockToken> temporary;
  for (const std::string& path : paths) {
    Result<LockToken> token =
        Insert(*at, path, -1, kTemporaryLock, single ? &txn : nullptr);
    if (!token.Ok()) return token.Error();
    temporary.push_back(std::move(token).Value());
  }
  if (!single) {
    Status s = txn.Commit();
    if (!s.Ok()) return Report(s);
  }
  return LockRelease(
      [this, holder = c_->Holder(), held = std::move(held),
       temporary = std::move(temporary)] { Unhold(holder, held, temporary); });
}

void PgLockTable::Unhold(int64_t holder, const std::vector<int64_t>& holds,
                         const std::vector<LockToken>& temporary) {
  // The marks of a session that ended (the connection broke meanwhile)
  // are dead already; only this session's need taking off.
  PgParams p;
  p.IntArray(holds).BytesArray(temporary).Int(holder);
  Result<PgResult> done = c_->Run(kUnhold, p);
  if (!done.Ok() && c_->Holder() == holder) c_->NoteUnreleased();
}

Status PgLockTable::EndLocksBelow(LockInstant now, std::string_view path,
                                  bool with_root) {
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  PgTransaction txn(*c_);
  PgParams p;
  p.Bytes(CleanResourcePath(path)).Bool(with_root);
  Result<PgResult> done = txn.RunThenCommit(kEndBelow, p);
  return done.Ok() ? Status() : Report(done.Error());
}

std::vector<LockRecord> PgLockTable::Records(const PgResult& rows,
                                             LockInstant now) const {
  std::vector<LockRecord> out;
  for (int i = 0; i < rows.Rows(); ++i) {
    LockRecord rec;
    rec.token = rows.Bytes(i, 0);
    rec.root = rows.Bytes(i, 1);
    rec.zero_depth = rows.Bool(i, 2);
    rec.duration_ns = rows.Int(i, 3);
    rec.owner_xml = rows.Bytes(i, 4);
    if (!rows.IsNull(i, 5)) {
      // As far from the caller's now as from the table's.
      int64_t left = SaturatedAdd(rows.Int(i, 5), -rows.Int(i, 8));
      rec.expiry =
          LockInstant(std::chrono::nanoseconds(SaturatedAdd(Nanos(now), left)));
    }
    rec.in_use = rows.Bool(i, 6);
    if (!rows.IsNull(i, 7)) rec.user = rows.Bytes(i, 7);
    rec.shared = rows.Bool(i, 9);
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<LockRecord>> PgLockTable::LocksCovering(
    LockInstant now, std::string_view path) const {
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  std::string cleaned = CleanResourcePath(path);
  std::vector<std::string> roots = Ancestors(cleaned);
  roots.insert(roots.begin(), cleaned);
  PgParams p;
  Clock(p, now).Int(c_->Holder()).BytesArray(roots).Bytes(cleaned);
  Result<PgResult> rows =
      c_->Run(FOLVANE_LIVE("l.root = ANY($3::bytea[]) AND (NOT l.zero_depth"
                           " OR l.root = $4::bytea)"),
              p);
  if (!rows.Ok()) return Report(rows.Error());
  return Records(*rows, now);
}

Result<std::vector<LockRecord>> PgLockTable::LocksBelow(
    LockInstant now, std::string_view path) const {
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  PgParams p;
  Clock(p, now).Int(c_->Holder()).Bytes(CleanResourcePath(path));
  Result<PgResult> rows = c_->Run(FOLVANE_LIVE(FOLVANE_BELOW("$3::bytea")), p);
  if (!rows.Ok()) return Report(rows.Error());
  return Records(*rows, now);
}

std::optional<LockRecord> PgLockTable::Find(std::string_view token) const {
  if (!c_->Ready().Ok()) return std::nullopt;
  // As the last change left it, expired or not. With a caller clock the
  // expiry is the stored one; otherwise it is put on this host's clock.
  PgParams p;
  LockInstant now = LockClockNow();
  if (c_->CallerClock()) {
    now = LockInstant();
    p.Int(0);
  } else {
    p.Null();
  }
  p.Int(c_->Holder()).Bytes(token);
  Result<PgResult> rows =
      c_->Run(FOLVANE_RECORD " WHERE l.token = $3::bytea", p);
  if (!rows.Ok() || rows->Rows() == 0) return std::nullopt;
  return Records(*rows, now).front();
}

size_t PgLockTable::Size() const {
  if (!c_->Ready().Ok()) return 0;
  Result<PgResult> rows =
      c_->Run("SELECT count(*) FROM folvane_locks", PgParams());
  if (!rows.Ok() || rows->Rows() == 0) return 0;
  return static_cast<size_t>(rows->Int(0, 0));
}

}  // namespace folvane
