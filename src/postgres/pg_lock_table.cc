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

// The server's time in nanoseconds: the start of the transaction, one
// value for every statement of a change.
#define FOLVANE_SERVER_NOW \
  "(extract(epoch FROM transaction_timestamp()) * 1000000000)::int8"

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

// A change's time: the caller's ($n) or, when NULL, the server's.
#define FOLVANE_NOW(n) "coalesce(" n "::int8, " FOLVANE_SERVER_NOW ")"

// The expiry of a lock of duration d made now: NULL for a negative d, held
// at the end of the range instead of wrapping.
#define FOLVANE_EXPIRY(d, now)                    \
  "CASE WHEN " d "::int8 < 0 THEN NULL WHEN " now \
  " > 9223372036854775807 - " d                   \
  "::int8 THEN 9223372036854775807"               \
  " ELSE " now " + " d "::int8 END"

// The tidying every change begins with, after the table's lock: the marks
// of ended sessions, then the locks whose time is up. $1 this session's
// key, $2 the clock. Held locks never expire; one whose time passed while
// it was held goes with the first change after its release.
constexpr const char* kDropDeadHolds =
    "DELETE FROM folvane_holds WHERE holder <> $1::int8"
    " AND holder NOT IN (" FOLVANE_LIVE_KEYS ")";
constexpr const char* kDropDeadTemporaries =
    "DELETE FROM folvane_locks WHERE holder IS NOT NULL"
    " AND holder <> $1::int8 AND holder NOT IN (" FOLVANE_LIVE_KEYS ")";
constexpr const char* kDropExpired =
    "DELETE FROM folvane_locks l WHERE expiry_ns <= " FOLVANE_NOW("$2")
    " AND NOT EXISTS (SELECT 1 FROM folvane_holds h"
    " WHERE h.token = l.token) AND $1::int8 IS NOT NULL";
constexpr const char* kChangeTime = "SELECT " FOLVANE_NOW("$1");

// The conflict check and the insertion in one. The locks the new one
// overlaps: at the root any, above it those of infinite depth, below it any
// when the new one is of infinite depth; of those, all conflict with an
// exclusive lock, the exclusive ones with a shared lock ($10). $9 the
// ancestors of the root, $6 the clock.
constexpr const char* kInsert =
    "INSERT INTO folvane_locks (token, root, zero_depth, duration_ns,"
    " owner_xml, expiry_ns, holder, principal, shared)"
    " SELECT $1::bytea, $2::bytea, $3::bool, $4::int8, $5::bytea, "
    FOLVANE_EXPIRY("$4", FOLVANE_NOW("$6")) ", $7::int8, $8::bytea, $10::bool"
    " WHERE NOT EXISTS (SELECT 1 FROM folvane_locks WHERE"
    " (root = $2::bytea OR (root = ANY($9::bytea[]) AND NOT zero_depth)"
    " OR (NOT $3::bool AND " FOLVANE_BELOW("$2::bytea") "))"
    " AND NOT (shared AND $10::bool))"
    " RETURNING 1";

constexpr const char* kAddHold =
    "INSERT INTO folvane_holds (token, holder)"
    " SELECT token, $2::int8 FROM folvane_locks"
    " WHERE token = $1::bytea AND holder IS NULL RETURNING id";

// A refresh: the record as it was and, when no request holds it, the new
// duration and expiry from now ($3 the clock). After the tidying every
// hold left is a live one.
constexpr const char* kRefresh =
    "WITH l AS (SELECT token, EXISTS (SELECT 1 FROM folvane_holds h"
    " WHERE h.token = folvane_locks.token) AS held FROM folvane_locks"
    " WHERE token = $1::bytea AND holder IS NULL),"
    " u AS (UPDATE folvane_locks SET duration_ns = $2::int8, expiry_ns = "
    FOLVANE_EXPIRY("$2", FOLVANE_NOW("$3"))
    " WHERE token IN (SELECT token FROM l WHERE NOT held) RETURNING 1)"
    " SELECT r.token, r.root, r.zero_depth, r.duration_ns, r.owner_xml,"
    " r.expiry_ns, l.held, r.principal, 0::int8, r.shared, r.made,"
    " (SELECT count(*) FROM u) FROM l JOIN folvane_locks r USING (token)";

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

constexpr const char* kRemove =
    "WITH l AS (SELECT token, EXISTS (SELECT 1 FROM folvane_holds h"
    " WHERE h.token = folvane_locks.token) AS held FROM folvane_locks"
    " WHERE token = $1::bytea AND holder IS NULL),"
    " d AS (DELETE FROM folvane_locks WHERE token IN"
    " (SELECT token FROM l WHERE NOT held) RETURNING 1)"
    " SELECT held FROM l";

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

Status LockedByAnother() {
  return LockedError("a conflicting lock is on the path, above or below");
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

std::vector<PgConnection::Step> PgLockTable::Tidy(LockInstant now) const {
  PgParams me;
  me.Int(c_->Holder());
  PgParams expired = me;
  Clock(expired, now);
  return {{kTableLock, PgParams()},
          {kDropDeadHolds, me},
          {kDropDeadTemporaries, me},
          {kDropExpired, expired}};
}

Result<std::vector<PgResult>> PgLockTable::Change(LockInstant now,
                                                  std::string_view sql,
                                                  PgParams params) {
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  std::vector<PgConnection::Step> steps = Tidy(now);
  steps.push_back({sql, std::move(params)});
  Result<std::vector<PgResult>> done = c_->Pipeline(true, steps, true);
  if (!done.Ok()) return Report(done.Error());
  return done;
}

Result<int64_t> PgLockTable::BeginTidy(LockInstant now) {
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  std::vector<PgConnection::Step> steps = Tidy(now);
  PgParams clock;
  Clock(clock, now);
  steps.push_back({kChangeTime, clock});
  Result<std::vector<PgResult>> done = c_->Pipeline(true, steps, false);
  if (!done.Ok()) return Report(done.Error());
  return done->back().Int(0, 0);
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

Result<PgParams> PgLockTable::InsertParams(LockInstant now,
                                           std::string_view root,
                                           int64_t duration_ns,
                                           const NewLock& lock,
                                           LockToken* token) const {
  std::string path = CleanResourcePath(root);
  Result<LockToken> made = RandomLockToken();
  if (!made.Ok()) return made.Error();
  *token = std::move(made).Value();
  PgParams p;
  p.Bytes(*token).Bytes(path).Bool(lock.zero_depth).Int(duration_ns);
  p.Bytes(lock.owner_xml);
  Clock(p, now);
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
  return p;
}

Result<LockToken> PgLockTable::Create(LockInstant now, std::string_view root,
                                      int64_t duration_ns,
                                      const NewLock& lock) {
  // One round trip: the table's lock, the tidying, the insertion and the
  // commit. A refusal commits too: what the tidying dropped stays dropped.
  // Connected first: a temporary lock carries the session's key.
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  LockToken token;
  Result<PgParams> p = InsertParams(now, root, duration_ns, lock, &token);
  if (!p.Ok()) return p.Error();
  Result<std::vector<PgResult>> done =
      Change(now, kInsert, std::move(p).Value());
  if (!done.Ok()) return done.Error();
  if (done->back().Rows() == 0) return LockedByAnother();
  return token;
}

Result<LockRecord> PgLockTable::RefreshLock(LockInstant now,
                                            std::string_view token,
                                            int64_t duration_ns) {
  PgParams p;
  p.Bytes(token).Int(duration_ns);
  Clock(p, now);
  Result<std::vector<PgResult>> done = Change(now, kRefresh, std::move(p));
  if (!done.Ok()) return done.Error();
  const PgResult& rows = done->back();
  if (rows.Rows() == 0) return NoSuchLockError(token);
  LockRecord rec = Records(rows, now).front();
  if (rec.in_use) return LockedError("the lock is in use by a request");
  rec.duration_ns = duration_ns;
  rec.expiry.reset();
  if (duration_ns >= 0) rec.expiry = LockExpiryOf(now, duration_ns);
  return rec;
}

Status PgLockTable::RemoveLock(LockInstant now, std::string_view token) {
  PgParams p;
  p.Bytes(token);
  // The lock goes unless a request holds it; the row and the hold tell the
  // three outcomes apart.
  Result<std::vector<PgResult>> done = Change(now, kRemove, std::move(p));
  if (!done.Ok()) return done.Error();
  const PgResult& rows = done->back();
  if (rows.Rows() == 0) return NoSuchLockError(token);
  if (rows.Bool(0, 0)) return LockedError("the lock is in use by a request");
  return Status();
}

Result<std::optional<int64_t>> PgLockTable::AddHold(std::string_view token) {
  PgParams p;
  p.Bytes(token).Int(c_->Holder());
  Result<PgResult> added = c_->Run(kAddHold, p);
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
    Result<std::optional<int64_t>> id = AddHold(*lock);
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
  // Connected first: the holds carry the session's key.
  Status ready = c_->Ready();
  if (!ready.Ok()) return ready;
  const int64_t holder = c_->Holder();
  // The usual case, one lock named or one temporary lock taken, is one
  // round trip with the commit: its refusal leaves nothing else added.
  if (tokens.size() + paths.size() == 1) {
    if (!tokens.empty()) {
      PgParams p;
      p.Bytes(tokens[0]).Int(holder);
      Result<std::vector<PgResult>> done = Change(now, kAddHold, std::move(p));
      if (!done.Ok()) return done.Error();
      if (done->back().Rows() == 0) {
        return Confirmation("the lock " + tokens[0] + " ended meanwhile");
      }
      std::vector<int64_t> held{done->back().Int(0, 0)};
      return LockRelease(
          [this, holder, held = std::move(held)] { Unhold(holder, held, {}); });
    }
    LockToken token;
    Result<PgParams> p =
        InsertParams(now, paths[0], -1, kTemporaryLock, &token);
    if (!p.Ok()) return p.Error();
    Result<std::vector<PgResult>> done =
        Change(now, kInsert, std::move(p).Value());
    if (!done.Ok()) return done.Error();
    if (done->back().Rows() == 0) return LockedByAnother();
    return LockRelease([this, holder, token = std::move(token)] {
      Unhold(holder, {}, {token});
    });
  }
  Result<int64_t> at = BeginTidy(now);
  if (!at.Ok()) return at.Error();
  // A refusal rolls back: the holds and temporary locks already added go,
  // and so does the tidying, which the next change does again.
  PgTransaction txn(*c_);
  std::vector<int64_t> held;
  for (const LockToken& token : tokens) {
    Result<std::optional<int64_t>> id = AddHold(token);
    if (!id.Ok()) return Report(id.Error());
    if (!*id) return Confirmation("the lock " + token + " ended meanwhile");
    held.push_back(**id);
  }
  std::vector<LockToken> temporary;
  for (const std::string& path : paths) {
    LockToken token;
    Result<PgParams> p = InsertParams(now, path, -1, kTemporaryLock, &token);
    if (!p.Ok()) return p.Error();
    Result<PgResult> done = c_->Run(kInsert, *p);
    if (!done.Ok()) return Report(done.Error());
    if (done->Rows() == 0) return LockedByAnother();
    temporary.push_back(std::move(token));
  }
  Status s = txn.Commit();
  if (!s.Ok()) return Report(s);
  return LockRelease(
      [this, holder, held = std::move(held), temporary = std::move(temporary)] {
        Unhold(holder, held, temporary);
      });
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
  PgParams p;
  p.Bytes(CleanResourcePath(path)).Bool(with_root);
  Result<std::vector<PgResult>> done = Change(now, kEndBelow, std::move(p));
  return done.Ok() ? Status() : done.Error();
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
