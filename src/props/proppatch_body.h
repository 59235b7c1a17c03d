#pragma once
// The body of a PROPPATCH: a propertyupdate element in "DAV:" whose set and
// remove children are the instructions, in document order.
//
// Inside an instruction every prop child holds property elements (at least
// one each); other children are skipped with their content, and several
// prop children add up. A property of a remove instruction must be empty:
// comments and processing instructions only, not even a blank. A set
// value may hold any well-formed content; the reader checks it and the
// value is dropped, since the server stores no property. Any other child of
// propertyupdate, another root, or a document that is not acceptable XML
// makes the body invalid. Attributes (xml:lang among them) play no part.

#include <string_view>
#include <vector>

#include "gateway/request_record.h"
#include "props/multistatus.h"
#include "util/status.h"

namespace folvane {

enum class PatchAction { Set, Remove };

struct PatchInstruction {
  PatchAction action = PatchAction::Set;
  // The properties named, repeats kept; values always empty.
  std::vector<PropertyEntry> properties;
};

struct PropertyUpdate {
  std::vector<PatchInstruction> instructions;
};

// Reads the body to the end of its root element and parses it. InvalidInput
// for a body that breaks the grammar or is not acceptable XML (an empty body
// included); a failed read of the body is returned as it came.
Result<PropertyUpdate> ParsePropertyUpdateBody(RequestBody& body);
// The same for a body held in memory.
Result<PropertyUpdate> ParsePropertyUpdateBody(std::string_view body);

}  // namespace folvane
