#pragma once
// PgPropertyStore: the dead properties in a PostgreSQL database that
// several hosts share. It follows DatabasePropertyStore (state/) case for
// case; what differs is the identity of a file, which must be the same from
// every host:
//   - the device number is left out: each NFS client picks its own for its
//     mount, and a FUSE mount has one of its own too, so a file seen from
//     two hosts has two devices. The inode number is the server's (NFS
//     fileid, CephFS inode) and the same everywhere;
//   - the birth (birth time, else the inode generation; 0 where the host
//     reads neither) guards against a freed inode number handed to a new
//     file. Hosts do not all read it (an NFS client may offer no birth
//     time, and never a generation), so it is compared only where both the
//     row and the host know it and know the same kind (a birth time is far
//     above 2^32 nanoseconds, a generation below): a row bound by a host
//     that knew none takes the birth of the first host that knows it.
// So a file is its inode and, where known, its birth. Between hosts that
// cannot read a birth a reused inode number is not told apart, as with
// SQLite on such a file system.
//
// Every write takes the store's transaction-level advisory lock first, so
// that two hosts' changes of one resource never interleave; the change a
// PROPPATCH makes is committed with its flush waited for, since its reply
// says it is stored.

#include <span>
#include <string_view>
#include <vector>

#include "postgres/pg_connection.h"
#include "state/dead_property_store.h"

namespace folvane {

class PgPropertyStore : public DeadPropertyStore {
 public:
  // Over the process's connection, which must outlive the store.
  explicit PgPropertyStore(PgConnection& connection) : c_(&connection) {}

  Status Load(std::string_view path, ResourceIdentity id,
              std::vector<DeadProperty>& out) override;
  Status Apply(std::string_view path, ResourceIdentity id,
               std::span<const DeadPropertyChange> changes,
               int* over_limit) override;
  Status Remove(std::string_view path) override;
  Status Adopt(std::string_view path, ResourceIdentity was,
               ResourceIdentity now) override;
  Status Move(std::string_view from, std::string_view to) override;
  Status Copy(std::string_view from, std::string_view to,
              bool with_members) override;

 private:
  // Inside a transaction: drops the rows of path that belong to another
  // file and binds those waiting for an identity (or for a birth).
  Status Bind(std::string_view path, ResourceIdentity id);
  // Runs the batches of a change that follows a change of the files, each
  // batch in a transaction of its own, tried again while busy;
  // committed() runs after each commit.
  template <typename Batch, typename Committed>
  Status Batches(Batch batch, Committed committed);
  template <typename Batch>
  Status Batches(Batch batch) {
    return Batches(batch, [] {});
  }
  // Reports a failure after the files changed, even a busy one.
  Status AfterChange(Status s);
  Status Report(Status s) { return c_->Report(std::move(s)); }

  static constexpr int kAfterChangeAttempts = 3;
  PgConnection* c_;
};

}  // namespace folvane
