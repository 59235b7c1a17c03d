#include "props/live_properties.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>

#include "gateway/http_date.h"
#include "locking/lock_methods.h"
#include "media/content_type.h"
#include "props/etag.h"
#include "store/path_clean.h"
#include "xml/escape.h"

namespace folvane {
namespace {

constexpr LiveProperty kLiveProperties[] = {
    // local, value, on collections, on files, in allprop
    {"resourcetype", LiveValue::ResourceType, true, true, true},
    {"displayname", LiveValue::DisplayName, true, true, true},
    {"getcontentlength", LiveValue::ContentLength, false, true, true},
    {"getlastmodified", LiveValue::LastModified, true, true, true},
    {"getcontenttype", LiveValue::ContentType, false, true, true},
    {"getetag", LiveValue::ETag, false, true, true},
    {"supportedlock", LiveValue::SupportedLock, true, true, true},
    {"creationdate", LiveValue::None, false, false, false},
    {"getcontentlanguage", LiveValue::None, false, false, false},
    {"lockdiscovery", LiveValue::None, false, false, false},
    {"quota-available-bytes", LiveValue::QuotaAvailableBytes, true, false,
     false},
    {"quota-used-bytes", LiveValue::QuotaUsedBytes, true, false, false},
};

constexpr std::string_view kCollectionValue =
    "<D:collection xmlns:D=\"DAV:\"/>";
constexpr std::string_view kSupportedLockValue =
    "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockentry>";
// Where locks outlive requests a shared write lock is granted too.
constexpr std::string_view kSharedLockEntry =
    "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockentry>";

bool Applies(const LiveProperty& p, const EntryInfo& info) {
  return p.value != LiveValue::None &&
         (info.is_collection ? p.on_collections : p.on_files);
}

bool IsQuota(const LiveProperty& p) {
  return p.value == LiveValue::QuotaAvailableBytes ||
         p.value == LiveValue::QuotaUsedBytes;
}

struct OpenResource {
  StoreFile file;
  EntryInfo info;
};

// One open and one fstat: the handle says whether the resource can be read
// at all, and its EntryInfo serves every value.
Result<OpenResource> OpenForProperties(DirectoryStore& store,
                                       std::string_view path) {
  Result<StoreFile> file = store.Open(path, AccessMode::ReadOnly);
  if (!file.Ok()) return file.Error();
  Result<EntryInfo> info = file->Examine();
  if (!info.Ok()) return info.Error();
  return OpenResource{std::move(*file), std::move(*info)};
}

void AppendDecimal(std::string& value, uint64_t n) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  value.append(digits, end);
}

// The figures of the file system that holds the open collection, asked on
// its handle: a mount point inside the tree has figures of its own. The
// whole file system's, since that is all statvfs knows and what df shows;
// summing the tree's sizes instead would cost a walk of it per PROPFIND.
Status AppendQuota(const LiveProperty& p, const OpenResource& r,
                   std::string& value) {
  struct statvfs fs;
  int rc;
  do {
    rc = ::fstatvfs(r.file.Fd(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoStatus(errno, "statvfs", r.file.Path());
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  // Bytes an unprivileged writer may still take (folvane never runs as
  // root, so the blocks kept for root are not its to offer); used: every
  // block not free, the kept ones aside.
  const uint64_t blocks = p.value == LiveValue::QuotaAvailableBytes
                              ? fs.f_bavail
                              : fs.f_blocks - fs.f_bfree;
  AppendDecimal(value, blocks * unit);
  return Status();
}

// One open per resource: the content type is found on the handle that
// serves every other value.
Status AppendContentType(OpenResource& r, std::string_view path,
                         ExtensionLookup& media_types, std::string& value) {
  Result<std::string> type =
      ContentTypeOfPropertyFile(r.file, path, r.info.size, media_types);
  if (!type.Ok()) return type.Error();
  // Escaped, so that an odd type from a host file cannot break the XML.
  AppendEscapedText(value, *type);
  return Status();
}

Status ComputeValue(const LiveProperty& p, std::string_view path,
                    OpenResource& r, ExtensionLookup& media_types,
                    const LockView* locks, std::string& value) {
  switch (p.value) {
    case LiveValue::ResourceType:
      if (r.info.is_collection) value.append(kCollectionValue);
      return Status();
    case LiveValue::DisplayName:
      // The root never shows the name of the served directory.
      if (CleanResourcePath(path) != "/") AppendEscapedText(value, r.info.name);
      return Status();
    case LiveValue::ContentLength:
      AppendDecimal(value, static_cast<uint64_t>(r.info.size));
      return Status();
    case LiveValue::LastModified:
      value.append(FormatHttpDate(r.info.mtime_sec));
      return Status();
    case LiveValue::ContentType:
      return AppendContentType(r, path, media_types, value);
    case LiveValue::ETag:
      value.append(ComputeETag(r.info));
      return Status();
    case LiveValue::SupportedLock:
      value.append(kSupportedLockValue);
      if (locks != nullptr && locks->table.LocksOutliveRequests()) {
        value.append(kSharedLockEntry);
      }
      return Status();
    case LiveValue::QuotaAvailableBytes:
    case LiveValue::QuotaUsedBytes:
      return AppendQuota(p, r, value);
    case LiveValue::None:
      return Status();
  }
  return Status();
}

// Builds the 200 and 404 groups in place, reusing the entries (and their
// strings) that out already holds from an earlier resource.
class GroupFiller {
 public:
  explicit GroupFiller(std::vector<StatusGroup>& out) : out_(out) {
    out_.resize(2);
  }

  // The value string of a new found entry, empty, for the caller to fill.
  std::string& AddFound(std::string_view ns, std::string_view local) {
    // The reference lasts only until the next found entry is added, as the vector may then
    // reallocate.
    return Add(out_[0], found_, ns, local).value;
  }
  void AddDead(const DeadProperty& p) {
    PropertyEntry& e = Add(out_[0], found_, p.ns, p.local);
    e.value.assign(p.element);
    e.whole_element = true;
  }
  void AddMissing(std::string_view ns, std::string_view local) {
    Add(out_[1], missing_, ns, local);
  }

  // Trims entries left from an earlier resource, sets the statuses and drops an empty group. With
  // 3 found and none missing, one 200 group remains; with none found and 2 missing, the 404 group
  // is first swapped to the front, because resize(1) keeps just index 0. With nothing at all, a
  // single empty 200 group is left.
  void Finish() {
    out_[0].status = 200;
    out_[0].properties.resize(found_);
    out_[0].error.clear();
    out_[1].status = 404;
    out_[1].properties.resize(missing_);
    out_[1].error.clear();
    if (found_ == 0 && missing_ > 0) std::swap(out_[0], out_[1]);
    if (found_ == 0 || missing_ == 0) out_.resize(1);
  }

 private:
  // Entries below the vector's size are reused, so a field not reset here would carry over from
  // the last resource. count, not the vector's size, says how many are current.
  static PropertyEntry& Add(StatusGroup& group, size_t& count,
                            std::string_view ns, std::string_view local) {
    if (count == group.properties.size()) group.properties.emplace_back();
    PropertyEntry& e = group.properties[count++];
    e.name.ns.assign(ns);
    e.name.local.assign(local);
    e.value.clear();
    e.whole_element = false;
    return e;
  }

  std::vector<StatusGroup>& out_;
  size_t found_ = 0;
  size_t missing_ = 0;
};

constexpr std::string_view kLockDiscovery = "lockdiscovery";

// Appends one element for each covering lock, all measured against the same locks.now. With no
// lock the value stays empty, but the property still counts as found.
Status AddLockDiscovery(std::string_view path, const LockView& locks,
                        std::string& value) {
  Result<std::vector<LockRecord>> covering =
      locks.table.LocksCovering(locks.now, path);
  if (!covering.Ok()) return covering.Error();
  for (const LockRecord& lock : *covering) {
    AppendActiveLock(value, lock, locks.now);
  }
  return Status();
}

// A file system that cannot tell its figures (statvfs fails) has none to
// offer: the names are not found, and the rest of the reply stands.
void AddQuota(const LiveProperty& p, const OpenResource& r,
              GroupFiller& groups) {
  std::string value;
  if (AppendQuota(p, r, value).Ok()) {
    groups.AddFound(kDavNamespace, p.local) = std::move(value);
  } else {
    groups.AddMissing(kDavNamespace, p.local);
  }
}

const DeadProperty* FindDead(std::span<const DeadProperty> dead,
                             std::string_view ns, std::string_view local) {
  for (const DeadProperty& p : dead) {
    if (p.ns == ns && p.local == local) return &p;
  }
  return nullptr;
}

Status AddNamed(const PropertyName& name, std::string_view path,
                OpenResource& r, ExtensionLookup& media_types,
                GroupFiller& groups, const LockView* locks,
                std::span<const DeadProperty> dead) {
  const LiveProperty* p = LivePropertyTable::Find(name.ns, name.local);
  if (p != nullptr && p->local == kLockDiscovery && locks != nullptr &&
      locks->table.LocksOutliveRequests()) {
    return AddLockDiscovery(path, *locks,
                            groups.AddFound(kDavNamespace, p->local));
  }
  if (p == nullptr) {
    if (const DeadProperty* d = FindDead(dead, name.ns, name.local)) {
      groups.AddDead(*d);
      return Status();
    }
  }
  if (p == nullptr || !Applies(*p, r.info)) {
    groups.AddMissing(name.ns, name.local);
    return Status();
  }
  if (IsQuota(*p)) {
    AddQuota(*p, r, groups);
    return Status();
  }
  return ComputeValue(*p, path, r, media_types, locks,
                      groups.AddFound(kDavNamespace, p->local));
}

}  // namespace

std::span<const LiveProperty> LivePropertyTable::Entries() {
  return kLiveProperties;
}

// Case matters in both parts. The pointer refers to the static table and stays valid for the whole
// run.
const LiveProperty* LivePropertyTable::Find(std::string_view ns,
                                            std::string_view local) {
  if (ns != kDavNamespace) return nullptr;
  for (const LiveProperty& p : kLiveProperties) {
    if (p.local == local) return &p;
  }
  return nullptr;
}

// Also true for names of kind None, such as creationdate, which have no value here.
bool IsLiveProperty(const PropertyName& name) {
  return LivePropertyTable::Find(name.ns, name.local) != nullptr;
}

// Entries follow the order of names within their group, and a name asked for twice appears twice.
Status ReadPropertiesInto(DirectoryStore& store, ExtensionLookup& media_types,
                          std::string_view path,
                          std::span<const PropertyName> names,
                          std::vector<StatusGroup>& out, const LockView* locks,
                          std::span<const DeadProperty> dead) {
  Result<OpenResource> r = OpenForProperties(store, path);
  if (!r.Ok()) return r.Error();
  GroupFiller groups(out);
  for (const PropertyName& name : names) {
    Status s = AddNamed(name, path, *r, media_types, groups, locks, dead);
    if (!s.Ok()) return s;
  }
  groups.Finish();
  return Status();
}

// Live names that apply come first, then the dead ones, written over whatever out already holds so
// that its strings are reused; n counts those in use, and the final resize cuts off the rest.
Status ListPropertyNamesInto(DirectoryStore& store, std::string_view path,
                             std::vector<PropertyName>& out,
                             std::span<const DeadProperty> dead) {
  Result<OpenResource> r = OpenForProperties(store, path);
  if (!r.Ok()) return r.Error();
  size_t n = 0;
  for (const LiveProperty& p : kLiveProperties) {
    if (!Applies(p, r->info)) continue;
    if (n == out.size()) out.emplace_back();
    out[n].ns.assign(kDavNamespace);
    out[n].local.assign(p.local);
    ++n;
  }
  for (const DeadProperty& p : dead) {
    if (n == out.size()) out.emplace_back();
    out[n].ns.assign(p.ns);
    out[n].local.assign(p.local);
    ++n;
  }
  out.resize(n);
  return Status();
}

Status ReadAllPropertiesInto(
    DirectoryStore& store, ExtensionLookup& media_types, std::string_view path,
    std::span<const PropertyName> include, std::vector<StatusGroup>& out,
    const LockView* locks, std::span<const DeadProperty> dead) {
  Result<OpenResource> r = OpenForProperties(store, path);
  if (!r.Ok()) return r.Error();
  GroupFiller groups(out);
  for (const LiveProperty& p : kLiveProperties) {
    if (!p.in_allprop || !Applies(p, r->info)) continue;
    Status s = ComputeValue(p, path, *r, media_types, locks,
                            groups.AddFound(kDavNamespace, p.local));
    if (!s.Ok()) return s;
  }
  for (const DeadProperty& d : dead) groups.AddDead(d);
  for (const PropertyName& name : include) {
    const LiveProperty* p = LivePropertyTable::Find(name.ns, name.local);
    // Listed already: every live name of allprop that applies, every dead
    // one. An included quota figure is computed as when named.
    if (p != nullptr && Applies(*p, r->info)) {
      if (IsQuota(*p)) AddQuota(*p, *r, groups);
      continue;
    }
    if (FindDead(dead, name.ns, name.local) != nullptr) continue;
    groups.AddMissing(name.ns, name.local);
  }
  groups.Finish();
  return Status();
}

}  // namespace folvane
