#include "media/extension_lookup.h"

#include <sys/stat.h>

namespace folvane {

std::string ExtensionLookup::Lookup(std::string_view extension) {
  if (table_) return table_->Lookup(extension);
  for (const auto& [known, type] : answers_) {
    if (known == extension) return type;
  }
  if (answers_.empty()) {
    // Most processes stop here: one file, one extension.
    std::string type = LookupInFiles(Files(), extension);
    answers_.emplace_back(std::string(extension), type);
    return type;
  }
  if (!text_) text_ = ReadMediaTypeFiles(Files());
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

void ExtensionLookup::Renew() {
  text_.reset();
  answers_.clear();
  table_.reset();
}

bool ExtensionLookup::RenewIfFilesChanged() {
  std::vector<FileIdentity> now = IdentifyFiles();
  // Before the first call nobody noted when the files were read, so what
  // was looked up then may be older than now.
  bool changed = identities_ ? *identities_ != now
                             : !answers_.empty() || table_.has_value();
  identities_ = std::move(now);
  if (changed) Renew();
  return changed;
}

const MediaTypeFiles& ExtensionLookup::Files() {
  if (!files_) files_ = HostMediaTypeFiles();
  return *files_;
}

// Every file that could be read, glob files and types files alike: which
// of them is read depends on which open, so any of them may change the
// answers.
std::vector<ExtensionLookup::FileIdentity> ExtensionLookup::IdentifyFiles() {
  const MediaTypeFiles& files = Files();
  std::vector<FileIdentity> out;
  out.reserve(files.glob_files.size() + files.type_files.size());
  for (const auto* list : {&files.glob_files, &files.type_files}) {
    for (const std::string& path : *list) {
      FileIdentity id;
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) {
        id = FileIdentity{.present = true,
                          .dev = st.st_dev,
                          .ino = st.st_ino,
                          .size = st.st_size,
                          .mtime_sec = st.st_mtim.tv_sec,
                          .mtime_nsec = st.st_mtim.tv_nsec,
                          .ctime_sec = st.st_ctim.tv_sec,
                          .ctime_nsec = st.st_ctim.tv_nsec};
      }
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace folvane
