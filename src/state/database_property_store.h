#pragma once
// DatabasePropertyStore: the dead properties kept in the state database.
// It sits in state/ with the database and answers the DeadPropertyStore
// beside it, so the handlers never see SQL.
// Like the lock table it opens the file on first use, so a request that
// never reads or writes a property never opens it; the connection is the
// process's one (StateConnection), shared with the lock table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "state/dead_property_store.h"
#include "state/state_connection.h"
#include "state/state_database.h"

namespace folvane {

class DatabasePropertyStore : public DeadPropertyStore {
 public:
  // Over the process's connection, which must outlive the store.
  explicit DatabasePropertyStore(StateConnection& connection);
  // Over a connection of the store's own: report gets the message of a
  // failure to open or use the file, once per store. It may be empty.
  DatabasePropertyStore(StateDatabase::Options options,
                        std::function<void(const std::string&)> report);

  Status Load(std::string_view path, ResourceIdentity id,
              std::vector<DeadProperty>& out) override;
  void EndReads() override { connection_->EndSharedRead(); }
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
  Result<StateDatabase*> Database() { return connection_->Database(); }
  Status Report(Status s) { return connection_->Report(std::move(s)); }
  // Drops the rows of path that belong to another file and binds those
  // waiting for an identity; inside a transaction.
  Status Bind(StateDatabase& db, std::string_view path, ResourceIdentity id);

  // Runs one of the changes that follow a change of the files (Remove,
  // Adopt, Move, Copy), trying again while the file is busy.
  template <typename Change>
  Status AfterChange(Change change);
  static constexpr int kAfterChangeAttempts = 3;

  // The loads of a walk share the connection's read transaction. It is
  // ended before any write and before the reply's output (EndReads):
  // output can wait for as long as the client reads slowly.
  std::unique_ptr<StateConnection> own_;  // set when not given one
  StateConnection* connection_;
  // Load's query, prepared once: a PROPFIND runs it for every resource.
  std::optional<StateStatement> load_;
};

}  // namespace folvane
