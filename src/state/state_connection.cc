/*
 * Opens the SQLite state database on demand and keeps one connection for all callers. Database()
 * must succeed before BeginSharedRead(), which uses db_ unchecked. StartRequest() clears the error
 * state but keeps the open connection.
 */
#include "state/state_connection.h"

#include <utility>

namespace folvane {

StateConnection::StateConnection(StateDatabase::Options options,
                                 std::function<void(const std::string&)> report)
    : options_(std::move(options)), report_(std::move(report)) {}

Status StateConnection::Report(Status s) {
  // An Unavailable error leaves reported_ unset, so a later real failure is still told.
  if (!s.Ok() && s.Kind() != ErrorKind::Unavailable && !reported_) {
    reported_ = true;
    if (report_) report_(s.Message());
  }
  return s;
}

void StateConnection::Tell(const std::string& text) {
  if (report_) report_(text);
}

void StateConnection::StartRequest() {
  EndSharedRead();
  reported_ = false;
  open_failure_.reset();
}

Result<StateDatabase*> StateConnection::Database() {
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

Status StateConnection::BeginSharedRead() {
  auto now = std::chrono::steady_clock::now();
  // The load that began the read counts as the first, so the 1001st renews it, or an earlier one
  // arriving after 100 ms.
  if (shared_read_ && shared_read_loads_ < kSharedReadLoads &&
      now - shared_read_since_ < kSharedReadTime) {
    ++shared_read_loads_;
    return Status();
  }
  EndSharedRead();
  Status begun = db_->Exec("BEGIN");
  if (!begun.Ok()) return begun;
  shared_read_ = true;
  shared_read_loads_ = 1;
  shared_read_since_ = now;
  return Status();
}

void StateConnection::EndSharedRead() {
  // Set only after a successful BEGIN, so past this check db_ is open.
  if (!shared_read_) return;
  shared_read_ = false;
  // Nothing was written in it: ending it cannot lose anything, and a
  // failure leaves SQLite to roll it back.
  db_->ResetStatements();
  if (!db_->Exec("COMMIT").Ok()) (void)db_->Exec("ROLLBACK");
}

}  // namespace folvane
