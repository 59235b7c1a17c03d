#pragma once
// The body of a PROPFIND: which properties the client asks for.
//
// Zero bytes ask for all properties. Otherwise the body is a propfind
// element in "DAV:" whose children allprop, propname, prop and include
// decide the mode; other children are skipped with their content. A name
// element in prop or include names a property by namespace and local name
// and must be empty apart from comments and processing instructions; each
// prop or include element must hold at least one name. Several prop (or
// include) elements add up, repeats kept.

#include <string_view>
#include <vector>

#include "gateway/request_record.h"
#include "props/multistatus.h"
#include "util/status.h"

namespace folvane {

enum class PropfindMode {
  AllProperties,    // allprop (or no body), plus the include list
  PropertyNames,    // propname
  NamedProperties,  // prop
};

struct PropfindRequest {
  PropfindMode mode = PropfindMode::AllProperties;
  // NamedProperties: the names asked for, in document order.
  std::vector<PropertyName> names;
  // AllProperties: further names to include, in document order.
  std::vector<PropertyName> include;
};

// Reads the body to the end of its root element and parses it. InvalidInput
// for a body that breaks the grammar or is not acceptable XML; a failed
// read of the body is returned as it came.
Result<PropfindRequest> ParsePropfindBody(RequestBody& body);
// The same for a body held in memory.
Result<PropfindRequest> ParsePropfindBody(std::string_view body);

}  // namespace folvane
