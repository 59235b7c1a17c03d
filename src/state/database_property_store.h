#pragma once
// DatabasePropertyStore: the dead properties kept in the state database.
// Like the lock table it opens the file on first use, so a request that
// never reads or writes a property never opens it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "locking/dead_property_store.h"
#include "state/state_database.h"

namespace folvane {

class DatabasePropertyStore : public DeadPropertyStore {
 public:
  // report gets the message of a failure to open or use the file, once per
  // store. It may be empty.
  DatabasePropertyStore(StateDatabase::Options options,
                        std::function<void(const std::string&)> report);

  Status Load(std::string_view path, ResourceIdentity id,
              std::vector<DeadProperty>& out) override;
  void EndReads() override { EndSharedRead(); }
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
  Result<StateDatabase*> Database();
  Status Report(Status s);
  // Drops the rows of path that belong to another file and binds those
  // waiting for an identity; inside a transaction.
  Status Bind(StateDatabase& db, std::string_view path, ResourceIdentity id);

  // The loads of a walk share one read transaction, so that each costs one
  // index lookup rather than the locking of a transaction of its own. It is
  // ended before any write and before the reply's output (EndReads), and
  // renewed after kSharedReadLoads loads or kSharedReadTime: an open read
  // keeps the WAL from being emptied, and output can wait for as long as
  // the client reads slowly.
  Status BeginSharedRead(StateDatabase& db);
  // Runs one of the changes that follow a change of the files (Remove,
  // Adopt, Move, Copy), trying again while the file is busy.
  template <typename Change>
  Status AfterChange(Change change);
  static constexpr int kAfterChangeAttempts = 3;
  void EndSharedRead();
  static constexpr int kSharedReadLoads = 1000;
  static constexpr std::chrono::milliseconds kSharedReadTime{100};

  StateDatabase::Options options_;
  std::function<void(const std::string&)> report_;
  std::unique_ptr<StateDatabase> db_;
  // Load's query, prepared once: a PROPFIND runs it for every resource.
  std::optional<StateStatement> load_;
  std::optional<Status> open_failure_;
  bool shared_read_ = false;
  int shared_read_loads_ = 0;
  std::chrono::steady_clock::time_point shared_read_since_;
  bool reported_ = false;
};

}  // namespace folvane
