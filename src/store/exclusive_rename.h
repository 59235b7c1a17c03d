#pragma once
// A rename that never replaces: the new name must be free at the moment of
// the rename, not only when someone looked. What If-None-Match: * and
// Overwrite: F promise needs it, since another request may take the name
// between the look and the rename.

namespace folvane {

// renameat2 with RENAME_NOREPLACE. Where the file system refuses the flag
// (EINVAL), a file or link is linked under the new name (link(2) fails on
// an existing name just as atomically) and then unlinked from the old one;
// a directory, which cannot be linked, is renamed after a look that the new
// name is free. For a directory rename(2) itself fails on a file or a
// non-empty directory, so what that leaves open is only an empty directory
// made in the moment between the look and the rename.
// Returns 0, or the errno of the failure: EEXIST when the new name is taken.
// Async-signal-safe: only system calls.
int RenameExclusive(int old_dir, const char* old_name, int new_dir,
                    const char* new_name);

}  // namespace folvane
