#include "props/proppatch_body.h"

#include <string>

#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Follows the grammar by depth: 0 the propertyupdate root, 1 the
// instructions, 2 their children (prop or skipped), 3 the property
// elements, 4 and deeper what a property value holds.
class PropertyUpdateHandler : public XmlHandler {
 public:
  Status StartElement(XmlStartTag& tag) override {
    switch (tag.depth) {
      case 0:
        if (!tag.name.Is(kDavNamespace, "propertyupdate")) {
          return Status::InvalidInput(
              "proppatch: the root element is not propertyupdate in DAV:");
        }
        return Status();
      case 1: {
        PatchInstruction instruction;
        if (tag.name.Is(kDavNamespace, "set")) {
          instruction.action = PatchAction::Set;
        } else if (tag.name.Is(kDavNamespace, "remove")) {
          instruction.action = PatchAction::Remove;
        } else {
          return Status::InvalidInput(
              "proppatch: propertyupdate holds an element other than set or "
              "remove");
        }
        update_.instructions.push_back(std::move(instruction));
        return Status();
      }
      case 2:
        in_prop_ = tag.name.Is(kDavNamespace, "prop");
        prop_start_ = Current().properties.size();
        return Status();
      case 3:
        if (in_prop_) {
          Current().properties.push_back(
              PropertyEntry{PropertyName{std::string(tag.name.ns),
                                         std::string(tag.name.local)},
                            ""});
        }
        return Status();
      default:
        if (in_prop_ && Current().action == PatchAction::Remove) {
          return Status::InvalidInput(
              "proppatch: a property to remove holds an element");
        }
        return Status();
    }
  }

  Status EndElement(const XmlName&, int depth, std::string_view) override {
    if (depth == 2 && in_prop_) {
      in_prop_ = false;
      if (Current().properties.size() == prop_start_) {
        return Status::InvalidInput("proppatch: empty prop element");
      }
    }
    return Status();
  }

  Status Text(std::string_view, int depth) override {
    if (depth == 3 && in_prop_ && Current().action == PatchAction::Remove) {
      return Status::InvalidInput("proppatch: a property to remove holds text");
    }
    return Status();
  }

  PropertyUpdate Take() { return std::move(update_); }

 private:
  // Depth 2 and deeper lie inside an instruction, so there is one.
  PatchInstruction& Current() { return update_.instructions.back(); }

  PropertyUpdate update_;
  // Inside a prop element of the current instruction (depth 3 and deeper).
  bool in_prop_ = false;
  size_t prop_start_ = 0;
};

}  // namespace

Result<PropertyUpdate> ParsePropertyUpdateBody(RequestBody& body) {
  PropertyUpdateHandler handler;
  XmlReader reader(handler);
  Status s = reader.ReadFrom(body);
  if (!s.Ok()) return s;
  return handler.Take();
}

Result<PropertyUpdate> ParsePropertyUpdateBody(std::string_view body) {
  PropertyUpdateHandler handler;
  XmlReader reader(handler);
  Status s = reader.Feed(body);
  if (s.Ok()) s = reader.Finish();
  if (!s.Ok()) return s;
  return handler.Take();
}

}  // namespace folvane
