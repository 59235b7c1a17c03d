#include "postgres/pg_property_store.h"

#include <string>
#include <utility>

#include "store/path_clean.h"

namespace folvane {
namespace {

// The store's advisory lock, in the program's two-key space; and the flush
// of a PROPPATCH's commit waited for, unlike the session's default.
constexpr const char* kWriteLock =
    "SELECT pg_advisory_xact_lock(1718578294, 3)";
constexpr const char* kDurable = "SET LOCAL synchronous_commit = on; ";

// A stored birth and the host's ($n) disagree only when both are known and
// of one kind: birth times in nanoseconds lie far above 2^32, generations
// below.
#define FOLVANE_BIRTH_FITS(n)                   \
  "(birth = 0 OR " n "::int8 = 0 OR birth = " n \
  "::int8 OR (birth < 4294967296) <> (" n "::int8 < 4294967296))"

// The rows of the tree at $1: the path, and those that begin with it and a
// slash ('0' is the byte after '/'); the whole tree ("/") is every row.
#define FOLVANE_TREE                                               \
  "($1::bytea = '\\x2f'::bytea OR path = $1::bytea OR"             \
  " (path >= $1::bytea || '\\x2f'::bytea AND path < $1::bytea || " \
  "'\\x30'::bytea))"

// A row's path under $2 in place of $1: $3 the prefix that replaces $1 ("" for
// "/"), $4 the byte just past $1 in the path (1-based).
#define FOLVANE_MOVED                                        \
  "CASE WHEN path = $1::bytea THEN $2::bytea ELSE $3::bytea" \
  " || substr(path, ($4::int8)::int4) END"

// Rows per transaction of a tree operation, as with SQLite: a lock or a
// write elsewhere waits one batch at most, and no row passes through this
// process.
constexpr int kTreeBatchRows = 256;

int64_t AsColumn(uint64_t v) { return static_cast<int64_t>(v); }

PgParams MoveParams(std::string_view from, std::string_view to) {
  PgParams p;
  p.Bytes(from).Bytes(to).Bytes(to == "/" ? std::string_view() : to);
  p.Int(static_cast<int64_t>(from == "/" ? 0 : from.size()) + 1);
  return p;
}

// Neither tree may lie inside the other: the file operations refuse that,
// and a copy into its own source would meet its own rows again.
Status CheckApart(std::string_view from, std::string_view to) {
  if (IsAtOrBelow(from, to) || IsAtOrBelow(to, from)) {
    return Status::Internal("dead properties: " + std::string(from) + " and " +
                            std::string(to) + " overlap");
  }
  return Status();
}

// True when the row's identity is the file's as it stands, nothing to bind.
bool Bound(const PgResult& rows, int i, ResourceIdentity id) {
  if (rows.IsNull(i, 0) || rows.Int(i, 0) != AsColumn(id.ino)) return false;
  int64_t birth = rows.Int(i, 1);
  int64_t host = AsColumn(id.birth);
  if (birth == 0) return host == 0;  // else the row takes the host's
  if (host == 0 || birth == host) return true;
  return (birth < (int64_t{1} << 32)) != (host < (int64_t{1} << 32));
}

}  // namespace

Status PgPropertyStore::Bind(std::string_view path, ResourceIdentity id) {
  // The two sets are apart: a row of the file without a birth is kept by
  // the first and bound by the second; a waiting row (no inode) is bound.
  PgParams p;
  p.Bytes(path).Int(AsColumn(id.ino)).Int(AsColumn(id.birth));
  Result<PgResult> done = c_->Run(
      "WITH stale AS (DELETE FROM folvane_dead_props WHERE path = $1::bytea"
      " AND ino IS NOT NULL AND NOT (ino = $2::int8 AND " FOLVANE_BIRTH_FITS(
          "$3") "))"
                " UPDATE folvane_dead_props SET ino = $2::int8, birth = $3::int8"
                " WHERE path = $1::bytea AND (ino IS NULL OR (ino = $2::int8"
                " AND birth = 0 AND $3::int8 <> 0))",
      p);
  return done.Ok() ? Status() : done.Error();
}

Status PgPropertyStore::Load(std::string_view path, ResourceIdentity id,
                             std::vector<DeadProperty>& out) {
  out.clear();
  PgParams p;
  p.Bytes(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The common case reads only: every row bound to this very file.
    Result<PgResult> rows = c_->Run(
        "SELECT ino, birth, ns, local, element FROM folvane_dead_props"
        " WHERE path = $1::bytea ORDER BY ns, local",
        p);
    if (!rows.Ok()) return Report(rows.Error());
    bool mismatch = false;
    for (int i = 0; i < rows->Rows() && !mismatch; ++i) {
      mismatch = !Bound(*rows, i, id);
      if (!mismatch) {
        out.push_back(DeadProperty{rows->Bytes(i, 2), rows->Bytes(i, 3),
                                   rows->Bytes(i, 4)});
      }
    }
    if (!mismatch) return Status();
    out.clear();
    if (attempt == 1) break;
    Result<PgResult> begun = c_->Begin(kWriteLock);
    if (!begun.Ok()) return Report(begun.Error());
    PgTransaction txn(*c_);
    Status s = Bind(path, id);
    if (s.Ok()) s = txn.Commit();
    if (!s.Ok()) return Report(s);
  }
  return Report(Status::Internal("dead properties: identity not bound"));
}

Status PgPropertyStore::Apply(std::string_view path, ResourceIdentity id,
                              std::span<const DeadPropertyChange> changes,
                              int* over_limit) {
  *over_limit = -1;
  Result<PgResult> begun = c_->Begin(std::string(kDurable) + kWriteLock);
  if (!begun.Ok()) return Report(begun.Error());
  PgTransaction txn(*c_);
  Status s = Bind(path, id);
  if (!s.Ok()) return Report(s);
  PgParams at;
  at.Bytes(path);
  Result<PgResult> count = c_->Run(
      "SELECT count(*), coalesce(max(seq), 0)::int8 FROM folvane_dead_props"
      " WHERE path = $1::bytea",
      at);
  if (!count.Ok()) return Report(count.Error());
  size_t carried = static_cast<size_t>(count->Int(0, 0));
  int64_t seq = count->Int(0, 1);
  for (size_t i = 0; i < changes.size(); ++i) {
    const DeadProperty& prop = changes[i].property;
    PgParams key;
    key.Bytes(path).Bytes(prop.ns).Bytes(prop.local);
    if (changes[i].remove) {
      Result<PgResult> gone = c_->Run(
          "DELETE FROM folvane_dead_props WHERE path = $1::bytea"
          " AND ns = $2::bytea AND local = $3::bytea",
          key);
      if (!gone.Ok()) return Report(gone.Error());
      carried -= static_cast<size_t>(gone->Affected());
      continue;
    }
    key.Bytes(prop.element);
    Result<PgResult> updated = c_->Run(
        "UPDATE folvane_dead_props SET element = $4::bytea WHERE path ="
        " $1::bytea AND ns = $2::bytea AND local = $3::bytea",
        key);
    if (!updated.Ok()) return Report(updated.Error());
    if (updated->Affected() != 0) continue;
    if (carried >= kMaxDeadPropertiesPerResource) {
      // Nothing is committed: the transaction rolls back on return.
      *over_limit = static_cast<int>(i);
      return Status();
    }
    key.Int(AsColumn(id.ino)).Int(AsColumn(id.birth)).Int(++seq);
    Result<PgResult> inserted = c_->Run(
        "INSERT INTO folvane_dead_props(path, ns, local, element, ino, birth,"
        " seq) VALUES ($1::bytea, $2::bytea, $3::bytea, $4::bytea, $5::int8,"
        " $6::int8, $7::int8)",
        key);
    if (!inserted.Ok()) return Report(inserted.Error());
    ++carried;
  }
  return Report(txn.Commit());
}

template <typename Batch, typename Committed>
Status PgPropertyStore::Batches(Batch batch, Committed committed) {
  // Each batch in a transaction of its own and tried again on its own
  // while busy, so that a retry never repeats a batch that was committed.
  for (bool more = true; more;) {
    Status s;
    for (int attempt = 0; attempt < kAfterChangeAttempts; ++attempt) {
      more = false;
      Result<PgResult> begun = c_->Begin(kWriteLock);
      if (begun.Ok()) {
        PgTransaction txn(*c_);
        s = batch(&more);
        if (s.Ok()) s = txn.Commit();
      } else {
        s = begun.Error();
      }
      if (s.Ok() || s.Kind() != ErrorKind::Unavailable) break;
    }
    if (!s.Ok()) return s;
    committed();
  }
  return Status();
}

// The files have changed by now, so the reply tells of them whatever
// happens here; rows left out of step with the files are reported even
// when the database was only busy.
Status PgPropertyStore::AfterChange(Status s) {
  if (!s.Ok() && s.Kind() == ErrorKind::Unavailable) {
    c_->Tell("dead properties left out of step with the files: " + s.Message());
  }
  return Report(s);
}

namespace {

// One batch of the removal of the tree at path.
Result<bool> DeleteTreeBatch(PgConnection& c, std::string_view path) {
  PgParams p;
  p.Bytes(path).Int(kTreeBatchRows);
  Result<PgResult> done = c.Run(
      "DELETE FROM folvane_dead_props WHERE (path, ns, local) IN (SELECT path,"
      " ns, local FROM folvane_dead_props WHERE " FOLVANE_TREE
      " LIMIT $2::int8)",
      p);
  if (!done.Ok()) return done.Error();
  return done->Affected() == kTreeBatchRows;
}

}  // namespace

Status PgPropertyStore::Remove(std::string_view path) {
  return AfterChange(Batches([&](bool* more) -> Status {
    Result<bool> r = DeleteTreeBatch(*c_, path);
    if (!r.Ok()) return r.Error();
    *more = *r;
    return Status();
  }));
}

Status PgPropertyStore::Adopt(std::string_view path, ResourceIdentity was,
                              ResourceIdentity now) {
  // One statement, a transaction of its own: it changes rows of one file
  // only, which no read-then-write of another request spans (Apply binds
  // and counts under the store's lock, and this leaves the count alone).
  PgParams p;
  p.Bytes(path).Int(AsColumn(was.ino)).Int(AsColumn(was.birth));
  p.Int(AsColumn(now.ino)).Int(AsColumn(now.birth));
  Status s;
  for (int attempt = 0; attempt < kAfterChangeAttempts; ++attempt) {
    Result<PgResult> done = c_->Run(
        "UPDATE folvane_dead_props SET ino = $4::int8, birth = $5::int8"
        " WHERE path = $1::bytea AND ino = $2::int8 AND " FOLVANE_BIRTH_FITS(
            "$3"),
        p);
    s = done.Ok() ? Status() : done.Error();
    if (s.Ok() || s.Kind() != ErrorKind::Unavailable) break;
  }
  return AfterChange(s);
}

Status PgPropertyStore::Move(std::string_view from, std::string_view to) {
  Status apart = CheckApart(from, to);
  if (!apart.Ok()) return Report(apart);
  Status s = Batches([&](bool* more) -> Status {
    Result<bool> r = DeleteTreeBatch(*c_, to);
    if (!r.Ok()) return r.Error();
    *more = *r;
    return Status();
  });
  if (!s.Ok()) return AfterChange(s);
  // Rows leave the tree at from as they are renamed, so each batch takes
  // the first rows still there. A row already at the new path (set there
  // while the move went on) gives way first. The rows wait for the
  // identity of the file they meet at the next read.
  return AfterChange(Batches([&](bool* more) -> Status {
    PgParams p = MoveParams(from, to);
    p.Int(kTreeBatchRows);
    Result<PgResult> cleared = c_->Run(
        "DELETE FROM folvane_dead_props WHERE (path, ns, local) IN "
        "(SELECT " FOLVANE_MOVED
        ", ns, local FROM folvane_dead_props WHERE " FOLVANE_TREE
        " ORDER BY path, ns, local LIMIT $5::int8)",
        p);
    if (!cleared.Ok()) return cleared.Error();
    Result<PgResult> moved = c_->Run(
        "UPDATE folvane_dead_props SET path = " FOLVANE_MOVED
        ", ino = NULL, birth = 0 WHERE (path, ns, local) IN (SELECT path, ns,"
        " local FROM folvane_dead_props WHERE " FOLVANE_TREE
        " ORDER BY path, ns, local LIMIT $5::int8)",
        p);
    if (!moved.Ok()) return moved.Error();
    *more = moved->Affected() == kTreeBatchRows;
    return Status();
  }));
}

Status PgPropertyStore::Copy(std::string_view from, std::string_view to,
                             bool with_members) {
  Status apart = CheckApart(from, to);
  if (!apart.Ok()) return Report(apart);
  Status s = Batches([&](bool* more) -> Status {
    Result<bool> r = DeleteTreeBatch(*c_, to);
    if (!r.Ok()) return r.Error();
    *more = *r;
    return Status();
  });
  if (!s.Ok()) return AfterChange(s);
  // The key a copy has reached: rows past it in key order are still to
  // copy. Each batch ends at its last row, found first.
  std::string rows =
      " FROM folvane_dead_props WHERE (path, ns, local) > ($6::bytea,"
      " $7::bytea, $8::bytea) AND ";
  rows.append(with_members ? FOLVANE_TREE : "path = $1::bytea");
  const std::string last =
      "SELECT path, ns, local, $2::bytea, $3::bytea,"
      " $4::int8" +
      rows +
      " ORDER BY path, ns, local OFFSET $5::int8 - 1"
      " LIMIT 1";
  const std::string copy =
      "INSERT INTO folvane_dead_props(path, ns, local, ino, birth, seq,"
      " element) SELECT " FOLVANE_MOVED ", ns, local, NULL, 0, seq, element" +
      rows +
      " ORDER BY path, ns, local LIMIT $5::int8 ON CONFLICT (path, ns, local)"
      " DO UPDATE SET ino = NULL, birth = 0, seq = excluded.seq,"
      " element = excluded.element";
  std::string after_path(from), after_ns, after_local;
  std::string next_path, next_ns, next_local;
  return AfterChange(Batches(
      [&](bool* more) -> Status {
        PgParams p = MoveParams(from, to);
        p.Int(kTreeBatchRows)
            .Bytes(after_path)
            .Bytes(after_ns)
            .Bytes(after_local);
        Result<PgResult> end = c_->Run(last, p);
        if (!end.Ok()) return end.Error();
        Result<PgResult> done = c_->Run(copy, p);
        if (!done.Ok()) return done.Error();
        *more = end->Rows() == 1;
        if (*more) {
          next_path = end->Bytes(0, 0);
          next_ns = end->Bytes(0, 1);
          next_local = end->Bytes(0, 2);
        }
        return Status();
      },
      [&] {
        after_path = next_path;
        after_ns = next_ns;
        after_local = next_local;
      }));
}

}  // namespace folvane
