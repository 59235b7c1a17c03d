#include "media/extension_lookup.h"

namespace folvane {

std::string ExtensionLookup::Lookup(std::string_view extension) {
  if (table_) return table_->Lookup(extension);
  for (const auto& [known, type] : answers_) {
    if (known == extension) return type;
  }
  if (answers_.empty()) {
    // Most processes stop here: one file, one extension.
    std::string type = LookupInFiles(files_, extension);
    answers_.emplace_back(std::string(extension), type);
    return type;
  }
  if (!text_) text_ = ReadMediaTypeFiles(files_);
  if (answers_.size() >= kSearchesBeforeIndex) {
    table_.emplace(ExtensionTable::FromText(std::move(*text_)));
    text_.reset();
    answers_.clear();
    return table_->Lookup(extension);
  }
  std::string type = LookupInText(*text_, extension);
  answers_.emplace_back(std::string(extension), type);
  return type;
}

ExtensionLookup& HostExtensionLookup() {
  static ExtensionLookup lookup(HostMediaTypeFiles());
  return lookup;
}

}  // namespace folvane
