#pragma once
// The one readdir loop of the store: the names in an open directory, for
// the listing of a collection and for the removal of a tree alike. It sits
// in store/ beside its two users and owns the only DIR* handle type.

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace folvane {

// Where ListDirectoryNames starts reading: at the descriptor's position
// (fresh from an open, so at the start), or rewound to the start first (a
// descriptor that may have been read before).
enum class ListFrom { Position, Start };

// Appends the entry names of the open directory fd, but "." and "..", in
// the order the directory yields them. The listing goes through a
// duplicate, since fdopendir takes its descriptor over, so fd stays the
// caller's. open_call names the call in the error when the duplicate or
// the stream cannot be made; a failed read is "readdirent". path names
// the directory in errors. On a failure the names read so far stay.
Status ListDirectoryNames(int fd, std::string_view path, ListFrom from,
                          std::string_view open_call,
                          std::vector<std::string>* names);

}  // namespace folvane
