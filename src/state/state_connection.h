#pragma once
// StateConnection: the one connection of a process to the state database,
// shared by the lock table and the dead-property store. It sits in state/
// beside the database it opens, below both of its users, so that opening,
// reporting and the read the property loads share live in one place.
//
//   - The file is opened on the first call of Database(), not before: a
//     request that needs neither locks nor properties never opens it.
//   - A failure to open is kept and given again to every later call, so
//     the file is tried once per process; only Unavailable (the file busy
//     while a new one was being set up) is not kept, since it is worth a
//     retry by the client.
//   - A failure is reported once through report, whichever user met it.
//
// Today a process serves one request, so the connection and what it keeps
// last as long as the request. A worker serving many requests would keep
// the connection across them, but would have to let a kept open failure go
// between requests rather than keep it for its whole life.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/state_database.h"

namespace folvane {

class StateConnection {
 public:
  // report gets the message of a failure to open or use the file, once per
  // connection, for the process's failure line. It may be empty.
  StateConnection(StateDatabase::Options options,
                  std::function<void(const std::string&)> report);
  StateConnection(const StateConnection&) = delete;
  StateConnection& operator=(const StateConnection&) = delete;

  // For a process that serves many requests, called before each one: a
  // failure is told again in the request that meets it, and a file that
  // could not be opened is tried again (it may have been mended since).
  void StartRequest();

  // The open database, opening it on the first call.
  Result<StateDatabase*> Database();
  // Passes an error through, reporting it first unless it is Unavailable
  // (a busy database is the client's to retry, not a fault) or a failure
  // was reported already.
  Status Report(Status s);
  // Reports text whatever was reported before: for what must be told even
  // when it is only busy.
  void Tell(const std::string& text);

  // The read transaction that a walk's property loads share, so that each
  // costs one index lookup rather than the locking of a transaction of its
  // own. It is renewed after kSharedReadLoads loads or kSharedReadTime: an
  // open read keeps the WAL from being emptied. Only for an open database.
  Status BeginSharedRead();
  // Ends the shared read, if one is open; every write transaction on the
  // connection, whoever starts it, must come after this.
  void EndSharedRead();

 private:
  static constexpr int kSharedReadLoads = 1000;
  static constexpr std::chrono::milliseconds kSharedReadTime{100};

  StateDatabase::Options options_;
  std::function<void(const std::string&)> report_;
  std::unique_ptr<StateDatabase> db_;
  std::optional<Status> open_failure_;
  bool reported_ = false;
  bool shared_read_ = false;
  int shared_read_loads_ = 0;
  std::chrono::steady_clock::time_point shared_read_since_;
};

}  // namespace folvane
