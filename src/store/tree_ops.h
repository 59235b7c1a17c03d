#pragma once
// Operations on a resource together with its members, built only from the
// DirectoryStore's own operations: CopyTree for COPY (tree_copy.cc),
// MoveTree for MOVE (tree_move.cc) and WalkTree for PROPFIND
// (tree_walk.cc). The one header for all three, since their callers take
// them together with Depth and TreeOutcome; the check that keeps a copy or
// move from losing its source is tree_overlap.h, private to the store.
//
// The client decides how deep a tree is, so none of them recurses along it:
// each keeps an explicit stack of the collections it stands in. Paths of
// members are the parent's path joined with the entry name (JoinPath); the
// store maps them like any other resource path.

#include <functional>
#include <string_view>

#include "store/directory_store.h"
#include "util/status.h"

namespace folvane {

enum class Depth { Zero, One, Infinity };

// The HTTP status of a copy or move, and for a failure the error behind it.
struct TreeOutcome {
  int status = 0;
  Status error;
};

// Copies a file, or a collection with none (Depth::Zero) or all
// (Depth::Infinity) of its members, following symbolic links. Copies keep
// the source's nine permission bits (less the umask). With overwrite, an
// existing destination is removed first; without it, it gives 412.
//
// 201 when nothing was at the destination, 204 when something was replaced.
// Failures: 404 source missing (at any level); 500 source unreadable, an
// entry 1000 levels below the source, or a failure while copying bytes; 403
// destination unexaminable or unremovable, a collection that cannot be made
// (a missing parent too), members that cannot be listed, a file that cannot
// be created for a reason other than a missing parent (409). The first
// failure ends the copy; what was copied before it stays.
//
// Never loses the source: a destination equal to or above the source (with
// overwrite), or inside the source, is refused with 403 before anything is
// touched. Depth::One is no copy depth: 500 Internal, nothing touched.
TreeOutcome CopyTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite, Depth depth);

// Moves a file or collection by one rename; a link moves as a link and a
// moved file keeps its content, permissions and modification time.
// 201 new destination, 204 replaced; 412 destination exists and overwrite is
// off; 403 for every other failure (destination unexaminable or
// unremovable, the rename refused for any reason, the root as either end).
//
// A replaced destination is not lost when the move fails: it is set aside
// under a temporary name in its own directory, restored if the rename
// fails, and removed only once the source has taken its place. Neither the
// move nor the restore ever replaces what another request put at the
// destination meanwhile: such a move fails with 412 (without overwrite) or
// goes on as a replacement (with it), and a restore that finds the name
// taken leaves the old destination under its aside name and answers 500.
// Both parents are flushed before success is reported. The same refusal
// as CopyTree's protects the source.
TreeOutcome MoveTree(DirectoryStore& store, std::string_view source,
                     std::string_view destination, bool overwrite);

// Visitor: path, EntryInfo (nullptr when examining failed), failure (nullptr
// normally). Answer Status() to continue, Status(ErrorKind::SkipMembers, ...)
// to skip the members, any other error stops.
using WalkVisitor = std::function<Status(
    std::string_view path, const EntryInfo* info, const Status* failure)>;

// Visits start (with start_info, which the caller examined) and its members
// down to depth, in directory order. The start's path is passed as given;
// members' paths are cleaned. Links are followed, but the members of each
// collection (by device and inode) are walked at most once: a collection
// met again through a link, back to an ancestor or to one walked before, is
// visited without its members, so links can make the walk neither endless
// nor exponential. Memory grows with the number of collections walked.
//
// When a collection cannot be opened or listed, the visitor is called again
// for it with the failure; continue and SkipMembers both go on without its
// members. A member that cannot be examined is given with no EntryInfo and
// its failure. SkipMembers answered for a file ends the walk of the rest of
// its collection. Returns success, or the answer that ended the walk.
Status WalkTree(DirectoryStore& store, Depth depth, std::string_view start,
                const EntryInfo& start_info, const WalkVisitor& visitor);

}  // namespace folvane
