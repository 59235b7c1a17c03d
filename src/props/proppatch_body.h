#pragma once
// The body of a PROPPATCH: a propertyupdate element in "DAV:" whose set and
// remove children are the instructions, in document order.
//
// Inside an instruction every prop child holds property elements (at least
// one each); other children are skipped with their content, and several
// prop children add up. A property of a remove instruction must be empty:
// comments and processing instructions only, not even a blank. A set
// value may hold any well-formed content. Any other child of
// propertyupdate, another root, or a document that is not acceptable XML
// makes the body invalid.
//
// Values are dropped unless asked for (the server stores properties only
// with a state database). Kept, a value becomes the whole property element
// as a reply writes it: the raw bytes of its content, unchanged, inside a
// start tag that declares every namespace binding in scope where the value
// stood (so prefixes in the content, and in attribute values, still mean
// what they meant), and xml:lang, the property's own or inherited from the
// elements around it. A kept value whose element would pass
// kMaxDeadValueBytes is not kept: it is marked too large, and its bytes are
// dropped as they are read, so that a body of any size costs no more memory
// than one at the cap.

#include <string_view>
#include <vector>

#include "gateway/request_record.h"
#include "props/multistatus.h"
#include "util/status.h"
#include "xml/xml_reader.h"

namespace folvane {

enum class PatchAction { Set, Remove };

struct PatchInstruction {
  PatchAction action = PatchAction::Set;
  // The properties named, repeats kept; values empty unless kept, then
  // whole elements.
  std::vector<PropertyEntry> properties;
  // One per property: its value was to be kept but passed the cap, and
  // was dropped (its value is empty).
  std::vector<bool> too_large;
};

struct PropertyUpdate {
  std::vector<PatchInstruction> instructions;
};

// Reads the body to the end of its root element and parses it. InvalidInput
// for a body that breaks the grammar or is not acceptable XML (an empty body
// included); a failed read of the body is returned as it came.
Result<PropertyUpdate> ParsePropertyUpdateBody(RequestBody& body,
                                               bool keep_values = false);
// The same for a body held in memory.
Result<PropertyUpdate> ParsePropertyUpdateBody(std::string_view body,
                                               bool keep_values = false);

// The element a kept value becomes (exposed for its tests): name, the
// bindings in scope (outermost first, later ones hiding earlier ones), the
// xml:lang in force (null for none) and the raw content.
std::string MakePropertyElement(const PropertyName& name,
                                const std::vector<XmlBinding>& bindings,
                                const std::string* lang,
                                std::string_view raw_content);

}  // namespace folvane
