#include "props/propfind_body.h"

#include <algorithm>
#include <cstring>

#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Follows the grammar by depth: 0 the propfind root, 1 its children, 2 the
// name elements of prop and include, 3 what a name element must not hold.
class PropfindBodyHandler : public XmlHandler {
 public:
  Status StartElement(XmlStartTag& tag) override {
    if (tag.depth == 0) {
      if (!tag.name.Is(kDavNamespace, "propfind")) {
        return Status::InvalidInput(
            "propfind: the root element is not "
            "propfind in DAV:");
      }
      return Status();
    }
    if (tag.depth == 1) {
      list_ = nullptr;
      if (tag.name.ns != kDavNamespace) return Status();
      if (tag.name.local == "allprop") {
        allprop_ = true;
      } else if (tag.name.local == "propname") {
        propname_ = true;
      } else if (tag.name.local == "prop") {
        prop_ = true;
        list_ = &request_.names;
      } else if (tag.name.local == "include") {
        include_ = true;
        list_ = &request_.include;
      }
      list_start_ = list_ ? list_->size() : 0;
      return Status();
    }
    if (list_ == nullptr) return Status();  // content skipped
    if (tag.depth == 2) {
      list_->push_back(
          PropertyName{std::string(tag.name.ns), std::string(tag.name.local)});
      return Status();
    }
    return Status::InvalidInput(
        "propfind: a property name element holds an "
        "element");
  }

  Status EndElement(const XmlName& name, int depth, std::string_view) override {
    if (depth == 1 && list_ != nullptr) {
      if (list_->size() == list_start_) {
        return Status::InvalidInput("propfind: empty " +
                                    std::string(name.local) + " element");
      }
      list_ = nullptr;
    }
    return Status();
  }

  Status Text(std::string_view, int depth) override {
    if (depth == 2 && list_ != nullptr) {
      return Status::InvalidInput(
          "propfind: a property name element holds "
          "text");
    }
    return Status();
  }

  // Even an empty section: a name element's next item must be its end tag.
  Status CdataSection(int depth) override {
    if (depth == 2 && list_ != nullptr) {
      return Status::InvalidInput(
          "propfind: a property name element holds a CDATA section");
    }
    return Status();
  }

  Result<PropfindRequest> Finish() {
    if (allprop_ && (prop_ || propname_)) {
      return Status::InvalidInput("propfind: allprop with prop or propname");
    }
    if (prop_ && propname_) {
      return Status::InvalidInput("propfind: prop with propname");
    }
    if (include_ && !allprop_) {
      return Status::InvalidInput("propfind: include without allprop");
    }
    if (allprop_) {
      request_.mode = PropfindMode::AllProperties;
    } else if (propname_) {
      request_.mode = PropfindMode::PropertyNames;
    } else if (prop_) {
      request_.mode = PropfindMode::NamedProperties;
    } else {
      return Status::InvalidInput("propfind: none of allprop, propname, prop");
    }
    return std::move(request_);
  }

 private:
  PropfindRequest request_;
  bool allprop_ = false, propname_ = false, prop_ = false, include_ = false;
  // The list the open prop or include element adds to; null elsewhere.
  std::vector<PropertyName>* list_ = nullptr;
  size_t list_start_ = 0;
};

class MemorySource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t len) {
    size_t n = std::min(len, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

template <typename Source>
Result<PropfindRequest> Parse(Source& source) {
  // Most PROPFINDs come without a body: read first, so that those never pay
  // for setting up the XML parser (a noticeable share of a small request).
  char first[512];
  Result<size_t> n = source.Read(first, sizeof first);
  if (!n.Ok()) return n.Error();
  // Zero bytes are no XML document at all: the request for everything.
  if (*n == 0) return PropfindRequest{};
  PropfindBodyHandler handler;
  XmlReader reader(handler);
  Status s = reader.Feed(std::string_view(first, *n));
  if (s.Ok()) s = reader.ReadFrom(source);
  if (!s.Ok()) return s;
  return handler.Finish();
}

}  // namespace

Result<PropfindRequest> ParsePropfindBody(RequestBody& body) {
  return Parse(body);
}

Result<PropfindRequest> ParsePropfindBody(std::string_view body) {
  MemorySource source(body);
  return Parse(source);
}

}  // namespace folvane
