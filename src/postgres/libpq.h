#pragma once
// Libpq: the functions of libpq this program calls, loaded with dlopen the
// first time a PostgreSQL state database is named, not linked in. Linking
// libpq would make every process load it and what it needs (OpenSSL,
// Kerberos, LDAP: a dozen libraries) at exec, some 2.5 ms per CGI request
// whether or not the request, or the site, uses PostgreSQL; loaded on
// demand, only a process that connects pays it.
//
// Only the types come from libpq-fe.h at build time. At run time libpq.so.5
// (Debian's libpq5) is needed only where FOLVANE_STATE_DB is a URI.

#include <libpq-fe.h>

#include "util/status.h"

namespace folvane {

// clang-format off: one function a line.
#define FOLVANE_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                       \
  X(PQcmdStatus)                   \
  X(PQcmdTuples)                   \
  X(PQconnectdbParams)             \
  X(PQenterPipelineMode)           \
  X(PQerrorMessage)                \
  X(PQexec)                        \
  X(PQexecPrepared)                \
  X(PQexitPipelineMode)            \
  X(PQfinish)                      \
  X(PQgetResult)                   \
  X(PQgetisnull)                   \
  X(PQgetlength)                   \
  X(PQgetvalue)                    \
  X(PQntuples)                     \
  X(PQpipelineSync)                \
  X(PQprepare)                     \
  X(PQresultErrorField)            \
  X(PQresultErrorMessage)          \
  X(PQresultStatus)                \
  X(PQsendQueryParams)             \
  X(PQsendQueryPrepared)           \
  X(PQsetNoticeProcessor)          \
  X(PQstatus)
// clang-format on

struct Libpq {
#define FOLVANE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  FOLVANE_LIBPQ_FUNCTIONS(FOLVANE_LIBPQ_MEMBER)
#undef FOLVANE_LIBPQ_MEMBER
};

// Loads the library on the first call; a failure (the library missing, or
// one too old to have a function) is kept and given again.
Result<const Libpq*> LoadLibpq();
// The loaded library; only after LoadLibpq succeeded (every result and
// connection comes after it).
const Libpq& Pq();

}  // namespace folvane
