/*
 * Fills one static table of function pointers by name from the shared library; LoadLibpq publishes
 * its address in loaded, which Pq dereferences without a check.
 */
#include "postgres/libpq.h"

#include <dlfcn.h>

#include <string>

namespace folvane {
namespace {

const Libpq* loaded = nullptr;

Result<const Libpq*> Load() {
  // RTLD_NOW: a missing function shows here, once, not midway through a
  // request.
  void* handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Status(ErrorKind::IoError,
                  std::string("libpq cannot be loaded (apt-get install "
                              "libpq5): ") +
                      (why != nullptr ? why : "dlopen failed"));
  }
  static Libpq pq;
// For PQexec, decltype takes the pointer's type from the header without evaluating the name, so no
// link-time reference arises. The first name not found returns from Load, leaving later members
// null.
#define FOLVANE_LIBPQ_LOAD(name)                                             \
  pq.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));     \
  if (pq.name == nullptr) {                                                  \
    return Status(ErrorKind::IoError,                                        \
                  "libpq.so.5 has no " #name " (libpq 14 or later needed)"); \
  }
  FOLVANE_LIBPQ_FUNCTIONS(FOLVANE_LIBPQ_LOAD)
#undef FOLVANE_LIBPQ_LOAD
  // The library stays loaded for the life of the process.
  return &pq;
}

}  // namespace

Result<const Libpq*> LoadLibpq() {
  // A local static is initialized once even when threads race here, so loaded is written before
  // any caller gets the result.
  static const Result<const Libpq*> result = [] {
    Result<const Libpq*> r = Load();
    // Set only on success, so a partly filled table is never reached through Pq.
    if (r.Ok()) loaded = *r;
    return r;
  }();
  return result;
}

const Libpq& Pq() { return *loaded; }

}  // namespace folvane
