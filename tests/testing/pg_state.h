#pragma once
// The PostgreSQL lock table and property store over a connection of the
// test's own, to a schema of the test's own on the run's server
// (PgCluster). A failure the connection reports fails the test unless the
// test says where to put it.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "postgres/pg_connection.h"
#include "postgres/pg_lock_table.h"
#include "postgres/pg_property_store.h"
#include "testing/pg_cluster.h"

namespace folvane::testing {

using PgReport = std::function<void(const std::string&)>;

inline PgReport FailOnReport() {
  return [](const std::string& msg) { ADD_FAILURE() << msg; };
}

// Options for schema on the run's server; caller_clock for tests of fixed
// instants.
inline PgConnection::Options PgOptions(const std::string& schema,
                                       bool caller_clock) {
  PgConnection::Options o;
  o.uri = PgCluster::Get()->Uri(schema);
  o.busy_timeout_ms = 500;
  o.caller_clock = caller_clock;
  return o;
}

struct PgConnectionHolder {
  PgConnectionHolder(PgConnection::Options options, PgReport report)
      : connection(std::make_unique<PgConnection>(std::move(options),
                                                  std::move(report))) {}
  std::unique_ptr<PgConnection> connection;
};

template <typename Base>
class OwnPg : private PgConnectionHolder, public Base {
 public:
  explicit OwnPg(PgConnection::Options options,
                 PgReport report = FailOnReport())
      : PgConnectionHolder(std::move(options), std::move(report)),
        Base(*connection) {}
  PgConnection& Connection() { return *connection; }
};

using OwnPgLockTable = OwnPg<PgLockTable>;
using OwnPgPropertyStore = OwnPg<PgPropertyStore>;

}  // namespace folvane::testing
