// The LOCK body and the owner it hands back.
//
// Input: one byte choosing how much of the rest the content length
// announces, then the body. The body is parsed from memory and from a
// request body of that length. Checked: both agree; zero bytes are a
// refresh; the owner is a piece of the body; a LOCK reply echoing that
// owner is well-formed XML (without namespaces: the owner comes back byte
// for byte, prefixes bound outside it included).

#include <expat.h>

#include <string>

#include "fuzz_support.h"
#include "locking/lock_methods.h"
#include "locking/lockinfo.h"

namespace folvane {
namespace {

bool Same(const std::optional<LockInfo>& a, const std::optional<LockInfo>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->exclusive == b->exclusive && a->shared == b->shared &&
         a->write == b->write && a->owner_xml == b->owner_xml;
}

void CheckReply(const std::string& owner_xml) {
  LockRecord lock;
  lock.root = "/a/b";
  lock.token = "opaquelocktoken:0-1";
  lock.owner_xml = owner_xml;
  lock.duration_ns = 3600 * int64_t{1000000000};
  std::string reply = FormatLockReply(lock);
  XML_Parser p = XML_ParserCreate("UTF-8");
  FuzzRequire(p != nullptr, "XML_ParserCreate failed");
  XML_Status status =
      XML_Parse(p, reply.data(), static_cast<int>(reply.size()), XML_TRUE);
  if (status != XML_STATUS_OK) {
    std::fprintf(stderr, "libexpat: %s\n",
                 XML_ErrorString(XML_GetErrorCode(p)));
  }
  XML_ParserFree(p);
  FuzzRequire(status == XML_STATUS_OK, "LOCK reply is not well-formed XML");
}

}  // namespace
}  // namespace folvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  FuzzInput in(data, size);
  AnnouncedBody b = TakeAnnouncedBody(in);
  Result<std::optional<LockInfo>> memory = ParseFromMemoryAndStream(
      b, [](auto& source) { return ParseLockInfo(source); }, Same);
  if (!memory.Ok()) return 0;
  FuzzRequire(memory->has_value() == !b.body.empty(),
              "a refresh exactly when the body is empty");
  if (!memory->has_value()) return 0;
  const std::string& owner = (*memory)->owner_xml;
  FuzzRequire(b.body.find(owner) != std::string_view::npos,
              "owner is not a piece of the body");
  CheckReply(owner);
  return 0;
}
