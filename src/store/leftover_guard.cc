#include "store/leftover_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/exclusive_rename.h"

namespace folvane {
namespace {

enum class Undo { Unlink, Restore };

struct Slot {
  // Set last when arming and first when disarming, so the handler never
  // reads a slot that is being filled.
  volatile sig_atomic_t armed;
  Undo undo;
  int dir;
  char name[256];
  char aside[256];
};

// The one mutable global of the store: a signal handler can reach nothing
// else. Zero-initialized, so no constructor runs at start-up.
Slot g_slots[kLeftoverSlots];
volatile sig_atomic_t g_installed = 0;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnTermination(int sig) {
  int saved = errno;
  for (Slot& slot : g_slots) {
    if (!slot.armed) continue;
    if (slot.undo == Undo::Unlink) {
      ::unlinkat(slot.dir, slot.name, 0);
    } else {
      RenameExclusive(slot.dir, slot.aside, slot.dir, slot.name);
    }
    slot.armed = 0;
  }
  // Die of the signal, as without the handler: the default disposition
  // back, then the signal again (delivered once this handler returns).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

void InstallHandler() {
  if (g_installed) return;
  g_installed = 1;
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
      continue;  // ignored, or someone else's handler
    }
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = OnTermination;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) sigaddset(&act.sa_mask, other);
    ::sigaction(sig, &act, nullptr);
  }
}

bool CopyName(char (&to)[256], std::string_view from) {
  if (from.size() >= sizeof to) return false;
  std::memcpy(to, from.data(), from.size());
  to[from.size()] = '\0';
  return true;
}

int Arm(Undo undo, int dir, std::string_view name, std::string_view aside) {
  InstallHandler();
  for (int i = 0; i < kLeftoverSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.armed) continue;
    if (!CopyName(slot.name, name) || !CopyName(slot.aside, aside)) return -1;
    slot.undo = undo;
    slot.dir = dir;
    slot.armed = 1;
    return i;
  }
  return -1;
}

}  // namespace

LeftoverGuard LeftoverGuard::Unlink(int dir, std::string_view name) {
  return LeftoverGuard(Arm(Undo::Unlink, dir, name, ""));
}

LeftoverGuard LeftoverGuard::Restore(int dir, std::string_view aside,
                                     std::string_view name) {
  return LeftoverGuard(Arm(Undo::Restore, dir, name, aside));
}

LeftoverGuard& LeftoverGuard::operator=(LeftoverGuard&& other) noexcept {
  if (this != &other) {
    Disarm();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void LeftoverGuard::Disarm() {
  if (slot_ >= 0) g_slots[slot_].armed = 0;
  slot_ = -1;
}

}  // namespace folvane
