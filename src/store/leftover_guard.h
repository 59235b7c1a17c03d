#pragma once
// What a termination signal must not leave behind: a named temporary file
// (a file system without unnamed files, or the moment between naming and
// renaming) or a MOVE's destination set aside under a hidden name.
//
// A web server ends a CGI program that takes too long, or whose client
// went away, with SIGTERM (SIGINT, SIGHUP from a terminal). While a guard
// is armed, a handler for those three signals undoes what the guard names
// (unlinks the temporary name, or renames the set-aside entry back with
// RENAME_NOREPLACE) and then dies of the same signal, as the process would
// have. The handler is installed when the first guard is armed, and only
// over the default disposition: a signal the process ignores stays
// ignored. SIGKILL cannot be caught; what it leaves carries its owner in
// its name and is removed later (store/temporary_name.h).
//
// The registry is a fixed table of kLeftoverSlots entries, since a signal
// handler may neither allocate nor lock; with every slot taken a guard is
// simply not armed. Names are copied into the slot, so the guard does not
// depend on the caller's strings; the directory descriptors it is given
// must stay open while it is armed.

#include <string_view>

namespace folvane {

inline constexpr int kLeftoverSlots = 4;

class LeftoverGuard {
 public:
  LeftoverGuard() = default;
  // Unlinks name in dir on a termination signal.
  static LeftoverGuard Unlink(int dir, std::string_view name);
  // Renames aside back to name, both in dir, on a termination signal.
  static LeftoverGuard Restore(int dir, std::string_view aside,
                               std::string_view name);

  LeftoverGuard(LeftoverGuard&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
  }
  LeftoverGuard& operator=(LeftoverGuard&& other) noexcept;
  LeftoverGuard(const LeftoverGuard&) = delete;
  LeftoverGuard& operator=(const LeftoverGuard&) = delete;
  ~LeftoverGuard() { Disarm(); }

  // Nothing is undone on a signal any more.
  void Disarm();
  bool Armed() const { return slot_ >= 0; }

 private:
  explicit LeftoverGuard(int slot) : slot_(slot) {}
  int slot_ = -1;
};

}  // namespace folvane
