// WalkTree: depth-first over an explicit stack of frames, one per
// collection being walked, because a client builds the tree and so decides
// how deep a recursion would go. A frame holds only the names, since the
// walk closes each collection as soon as it has been listed.
//
// Links are followed and the walk has no nesting limit, so it lists the
// members of each collection (by device and inode) once: a collection met
// again, whether through a link back to an ancestor or through a second
// link to one already walked, is visited like any member but not descended
// into. Refusing only the collections on the current path is not enough:
// with two links to the next level in each collection, the walk would
// double at every level. The walk keeps the identity of every collection it
// has descended into, so its memory grows with the number of collections,
// not of files.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/path_clean.h"
#include "store/tree_ops.h"

namespace folvane {
namespace {

struct WalkFrame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  Depth member_depth = Depth::Zero;
};

class TreeWalker {
 public:
  TreeWalker(DirectoryStore& store, const WalkVisitor& visitor)
      : store_(store), visitor_(visitor) {}

  Status Run(std::string_view start, const EntryInfo& start_info, Depth depth) {
    Status entered = Enter(start, start_info, depth);
    if (!entered.Ok()) return entered;
    while (!stack_.empty()) {
      WalkFrame& frame = stack_.back();
      if (frame.next == frame.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string member =
          JoinPath(frame.path, frame.names[frame.next++]);
      const Depth member_depth = frame.member_depth;
      Result<EntryInfo> info = store_.Examine(member);
      if (!info.Ok()) {
        Status answer = visitor_(member, nullptr, &info.Error());
        if (!answer.Ok() && answer.Kind() != ErrorKind::SkipMembers) {
          return answer;
        }
        continue;
      }
      // Enter may push a frame, so frame is not used after it.
      Status walked = Enter(member, *info, member_depth);
      if (walked.Ok()) continue;
      if (walked.Kind() != ErrorKind::SkipMembers) return walked;
      // SkipMembers for a file ends the walk of the rest of its collection;
      // the collection's own parent goes on with its next member.
      stack_.pop_back();
      if (stack_.empty()) return walked;
    }
    return Status();
  }

 private:
  // Visits one resource; a collection whose members are to be walked is
  // pushed onto the stack with its listing.
  Status Enter(std::string_view path, const EntryInfo& info, Depth depth) {
    Status answer = visitor_(path, &info, nullptr);
    if (!answer.Ok()) {
      if (answer.Kind() == ErrorKind::SkipMembers && info.is_collection) {
        return Status();
      }
      return answer;
    }
    if (!info.is_collection || depth == Depth::Zero) return Status();
    // A collection whose members were walked (or are being walked) before.
    if (!descended_.insert({info.dev, info.ino}).second) return Status();
    Result<std::vector<std::string>> names = ListMembers(path);
    if (!names.Ok()) {
      Status again = visitor_(path, &info, &names.Error());
      if (again.Ok() || again.Kind() == ErrorKind::SkipMembers) {
        return Status();
      }
      return again;
    }
    stack_.push_back(
        WalkFrame{std::string(path), std::move(*names), 0,
                  depth == Depth::One ? Depth::Zero : Depth::Infinity});
    return Status();
  }

  // Lists a collection and closes it at once, before any member is visited,
  // so a walk holds no descriptor per level.
  Result<std::vector<std::string>> ListMembers(std::string_view path) {
    Result<StoreFile> dir = store_.Open(path, AccessMode::ReadOnly);
    if (!dir.Ok()) return dir.Error();
    Result<std::vector<std::string>> names = dir->ListEntries();
    // Closing a read-only handle cannot lose anything.
    dir->Close().IgnoreError();
    if (names.Ok()) store_.DropUnreachable(path, *names);
    return names;
  }

  DirectoryStore& store_;
  const WalkVisitor& visitor_;
  std::vector<WalkFrame> stack_;
  // Device and inode of every collection the walk has descended into (or
  // tried to: one whose listing failed is not tried again).
  std::set<std::pair<uint64_t, uint64_t>> descended_;
};

}  // namespace

Status WalkTree(DirectoryStore& store, Depth depth, std::string_view start,
                const EntryInfo& start_info, const WalkVisitor& visitor) {
  return TreeWalker(store, visitor).Run(start, start_info, depth);
}

}  // namespace folvane
