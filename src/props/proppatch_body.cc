#include "props/proppatch_body.h"

#include <optional>
#include <string>

#include "state/dead_property_store.h"
#include "xml/escape.h"
#include "xml/xml_reader.h"

namespace folvane {
namespace {

// Follows the grammar by depth: 0 the propertyupdate root, 1 the
// instructions, 2 their children (prop or skipped), 3 the property
// elements, 4 and deeper what a property value holds.
class PropertyUpdateHandler : public XmlHandler {
 public:
  explicit PropertyUpdateHandler(bool keep_values)
      : keep_values_(keep_values) {}

  Status StartElement(XmlStartTag& tag) override {
    if (tag.depth <= 3) {
      if (tag.has_lang) {
        lang_[tag.depth] = std::string(tag.lang);
      } else if (tag.depth > 0) {
        lang_[tag.depth] = lang_[tag.depth - 1];
      } else {
        lang_[0].reset();
      }
    }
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
          Current().too_large.push_back(false);
          if (keep_values_ && Current().action == PatchAction::Set) {
            tag.capture_content = true;
            // The element is longer than its content, so content past the
            // cap can only make an element past it.
            tag.capture_limit = static_cast<int64_t>(kMaxDeadValueBytes);
            bindings_ = *tag.bindings;
          }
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

  Status EndElement(const XmlName&, int depth, std::string_view raw) override {
    if (depth == 3 && in_prop_ && keep_values_ &&
        Current().action == PatchAction::Set && !Current().too_large.back()) {
      PropertyEntry& entry = Current().properties.back();
      entry.value = MakePropertyElement(entry.name, bindings_,
                                        lang_[3] ? &*lang_[3] : nullptr, raw);
      entry.whole_element = true;
      if (entry.value.size() > kMaxDeadValueBytes) {
        entry.value.clear();
        Current().too_large.back() = true;
      }
    }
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

  Status CaptureOverflow(int depth) override {
    if (depth == 3 && in_prop_) Current().too_large.back() = true;
    return Status();
  }

  PropertyUpdate Take() { return std::move(update_); }

 private:
  // Depth 2 and deeper lie inside an instruction, so there is one.
  PatchInstruction& Current() { return update_.instructions.back(); }

  bool keep_values_;
  PropertyUpdate update_;
  // The xml:lang in force at each depth down to the property elements.
  std::optional<std::string> lang_[4];
  // The bindings in scope at the property being read.
  std::vector<XmlBinding> bindings_;
  // Inside a prop element of the current instruction (depth 3 and deeper).
  bool in_prop_ = false;
  size_t prop_start_ = 0;
};

void AppendAttribute(std::string& out, std::string_view name,
                     std::string_view value) {
  out.append(" ").append(name).append("=\"");
  AppendEscapedText(out, value);
  out.append("\"");
}

}  // namespace

// g++ 12 at -O2 reports a false -Wrestrict overlap (GCC bug 105329) for
// short literals copied into the strings of this function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string MakePropertyElement(const PropertyName& name,
                                const std::vector<XmlBinding>& bindings,
                                const std::string* lang,
                                std::string_view raw_content) {
  // The binding in force for each prefix: the last one of it.
  auto hidden = [&bindings](size_t i) {
    for (size_t j = i + 1; j < bindings.size(); ++j) {
      if (bindings[j].first == bindings[i].first) return true;
    }
    return false;
  };
  auto bound = [&bindings](std::string_view prefix) {
    for (const XmlBinding& b : bindings) {
      if (b.first == prefix) return true;
    }
    return false;
  };
  // A name in no namespace can only be written unprefixed, where the
  // default namespace is none, as it was around the value. Any other gets
  // a prefix of its own that the content does not use.
  std::string prefix;
  if (!name.ns.empty()) {
    prefix = "p";
    for (int n = 1; bound(prefix) || prefix == "xml"; ++n) {
      prefix = "p" + std::to_string(n);
    }
  }
  std::string qname = prefix.empty() ? name.local : prefix + ":" + name.local;
  std::string out = "<" + qname;
  if (!prefix.empty()) AppendAttribute(out, "xmlns:" + prefix, name.ns);
  for (size_t i = 0; i < bindings.size(); ++i) {
    const auto& [p, uri] = bindings[i];
    // The reply's root binds D to "DAV:" already.
    if (hidden(i) || p == "xml" || (p == "D" && uri == kDavNamespace)) continue;
    if (p.empty()) {
      // Only a default namespace other than none needs saying again.
      if (!uri.empty() && !prefix.empty()) AppendAttribute(out, "xmlns", uri);
    } else if (!uri.empty()) {
      AppendAttribute(out, "xmlns:" + p, uri);
    }
  }
  if (lang != nullptr) AppendAttribute(out, "xml:lang", *lang);
  out.append(">").append(raw_content).append("</").append(qname).append(">");
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result<PropertyUpdate> ParsePropertyUpdateBody(RequestBody& body,
                                               bool keep_values) {
  PropertyUpdateHandler handler(keep_values);
  XmlReader reader(handler);
  Status s = reader.ReadFrom(body);
  if (!s.Ok()) return s;
  return handler.Take();
}

Result<PropertyUpdate> ParsePropertyUpdateBody(std::string_view body,
                                               bool keep_values) {
  PropertyUpdateHandler handler(keep_values);
  XmlReader reader(handler);
  Status s = reader.Feed(body);
  if (s.Ok()) s = reader.Finish();
  if (!s.Ok()) return s;
  return handler.Take();
}

}  // namespace folvane
