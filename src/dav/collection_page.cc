#include "dav/collection_page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "dav/collection_page_assets.h"
#include "props/multistatus.h"
#include "store/path_clean.h"
#include "util/sha256.h"
#include "xml/escape.h"

namespace folvane {
namespace {

// The page ends each text where the next element begins: a script holding
// "</" could be cut short by the parser, and the digest would no longer
// name what runs.
static_assert(kCollectionPageScript.find("</") == std::string_view::npos);
static_assert(kCollectionPageStyle.find("</") == std::string_view::npos);

// Computed by the compiler. The script's digest takes clang about half of
// its default budget of constant-evaluation steps (-fconstexpr-steps, about
// a million; g++'s is far larger): a script twice as long needs a larger
// budget or a digest computed at startup.
constexpr auto kScriptDigest = Base64(Sha256(kCollectionPageScript));
constexpr auto kStyleDigest = Base64(Sha256(kCollectionPageStyle));

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Names without regard to ASCII case, so that "b" sorts between "A" and
// "C", and byte by byte where that ties: <0, 0 or >0.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Collections first, then by name.
bool ListedBefore(const PageMember& a, const PageMember& b) {
  if (a.is_collection != b.is_collection) return a.is_collection;
  return CompareNames(a.name, b.name) < 0;
}

// Appends the escaped, percent-encoded form of a URL path, for an href or
// a data attribute.
void AppendHref(std::string& out, std::string_view url_path) {
  std::string encoded;
  AppendPercentEscapedPath(encoded, url_path);
  AppendEscapedText(out, encoded);
}

// The modification time in UTC: the whole instant for the datetime
// attribute, to the minute for people.
void AppendTime(std::string& out, int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  struct tm utc;
  if (gmtime_r(&t, &utc) == nullptr) return;
  char machine[32], human[32];
  std::strftime(machine, sizeof machine, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::strftime(human, sizeof human, "%Y-%m-%d %H:%M", &utc);
  out.append("<time datetime=\"").append(machine).append("\">");
  out.append(human).append("</time>");
}

void AppendRow(std::string& out, std::string_view base,
               const PageMember& member) {
  std::string href(base);
  href.append(member.name);
  if (member.is_collection) href.push_back('/');
  out.append(member.is_collection ? "<tr class=\"dir\"" : "<tr class=\"file\"");
  out.append(" data-name=\"");
  AppendEscapedText(out, member.name);
  out.append("\" data-href=\"");
  AppendHref(out, href);
  out.append("\"><td class=\"name\"><a href=\"");
  AppendHref(out, href);
  out.append("\">");
  AppendEscapedText(out, member.name);
  out.append("</a></td>");
  if (member.is_collection) {
    out.append("<td class=\"size\"></td>");
  } else {
    out.append("<td class=\"size\" title=\"")
        .append(std::to_string(member.size))
        .append(" bytes\">")
        .append(HumanSize(member.size))
        .append("</td>");
  }
  out.append("<td class=\"time\">");
  AppendTime(out, member.mtime_sec);
  out.append(
      "</td><td class=\"act js\">"
      "<button type=\"button\" data-act=\"rename\">Rename</button> "
      "<button type=\"button\" data-act=\"delete\">Delete</button>"
      "</td></tr>\n");
}

// "1 folder", "2 files".
std::string Count(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

bool BrowserSettingEnables(std::string_view value) {
  std::string lower;
  for (char c : value) lower.push_back(AsciiLower(c));
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

const std::string& CollectionPagePolicy() {
  static const std::string policy =
      "default-src 'none'; script-src 'sha256-" +
      std::string(kScriptDigest.begin(), kScriptDigest.end()) +
      "'; style-src 'sha256-" +
      std::string(kStyleDigest.begin(), kStyleDigest.end()) +
      "'; connect-src 'self'; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<int64_t>(bytes, 0)) + " B";
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB",
                                                        "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (value < 9.95) {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
  }
  double whole = value < 1023.5 ? value : 1024;
  if (whole == 1024 && unit + 1 < kUnits.size()) {
    std::snprintf(text, sizeof text, "1.0 %s", kUnits[unit + 1]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", whole, kUnits[unit]);
  }
  return text;
}

std::string RenderCollectionPage(std::string_view url_prefix,
                                 std::string_view path,
                                 std::vector<PageMember> members) {
  std::sort(members.begin(), members.end(), ListedBefore);
  // The root of the tree as a URL path, and the collection's: cleaned as
  // the store cleans the path, so no name climbs above the prefix.
  const std::string root = CleanPath(std::string(url_prefix) + "/");
  const std::string resource = CleanResourcePath(path);
  std::string base = root == "/" ? std::string() : root;
  if (resource != "/") base.append(resource);
  base.push_back('/');

  std::string out;
  out.reserve(4096 + members.size() * 400);
  out.append(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n<title>Index of ");
  AppendEscapedText(out, base);
  out.append("</title>\n<style>");
  out.append(kCollectionPageStyle);
  out.append("</style>\n</head>\n<body data-base=\"");
  AppendHref(out, base);
  out.append("\">\n<h1>");

  // The path, each ancestor a link: the root under its own name, then one
  // element at a time.
  std::string crumb = root == "/" ? std::string() : root;
  out.append("<a href=\"");
  AppendHref(out, crumb + "/");
  out.append("\">");
  AppendEscapedText(out, root);
  out.append("</a>");
  if (root != "/") out.push_back('/');
  size_t start = 1;
  while (start < resource.size()) {
    size_t end = resource.find('/', start);
    if (end == std::string::npos) end = resource.size();
    const std::string_view element =
        std::string_view(resource).substr(start, end - start);
    crumb.push_back('/');
    crumb.append(element);
    out.append("<a href=\"");
    AppendHref(out, crumb + "/");
    out.append("\">");
    AppendEscapedText(out, element);
    out.append("</a>/");
    start = end + 1;
  }
  out.append("</h1>\n");

  out.append(
      "<div id=\"tools\" class=\"js\"><div>"
      "<label>Upload files <input type=\"file\" id=\"pick\" multiple></label>"
      "<span class=\"hint\">or drop them on the page</span></div>"
      "<form id=\"mkcol\"><input id=\"folder\" placeholder=\"New folder\" "
      "aria-label=\"Name of the new folder\" autocomplete=\"off\">"
      "<button type=\"submit\">Make folder</button></form></div>\n"
      "<div id=\"status\" class=\"js\" role=\"status\"></div>\n"
      "<ul id=\"uploads\" class=\"js\"></ul>\n"
      "<table id=\"list\">\n<thead><tr><th>Name</th><th class=\"size\">Size"
      "</th><th>Modified (UTC)</th><th class=\"js\"></th></tr></thead>\n"
      "<tbody>\n");
  size_t folders = 0;
  for (const PageMember& member : members) {
    AppendRow(out, base, member);
    if (member.is_collection) ++folders;
  }
  if (members.empty()) {
    out.append(
        "<tr><td class=\"empty\" colspan=\"4\">Empty folder</td></tr>\n");
  }
  out.append("</tbody>\n</table>\n<p id=\"summary\">");
  out.append(Count(folders, "folder", "folders"));
  out.append(", ");
  out.append(Count(members.size() - folders, "file", "files"));
  out.append("</p>\n<script>");
  out.append(kCollectionPageScript);
  out.append("</script>\n</body>\n</html>\n");
  return out;
}

HandlerResult ServeCollectionPage(const RequestContext& context,
                                  const RequestRecord& request,
                                  ResponseSink& sink, std::string_view path,
                                  StoreFile& dir) {
  Result<std::vector<std::string>> names = dir.ListEntries();
  if (!names.Ok()) return {500, names.Error()};
  DirectoryStore& store = context.store;
  store.DropUnreachable(path, *names);
  std::vector<PageMember> members;
  members.reserve(names->size());
  for (std::string& name : *names) {
    // What PROPFIND cannot open it leaves out, and so does the page.
    Result<StoreFile> member =
        store.Open(JoinPath(path, name), AccessMode::ReadOnly);
    if (!member.Ok()) continue;
    Result<EntryInfo> info = member->Examine();
    // Closing a read-only handle cannot lose anything.
    member->Close().IgnoreError();
    if (!info.Ok()) continue;
    members.push_back(PageMember{std::move(name), info->is_collection,
                                 info->size, info->mtime_sec});
  }
  const std::string page =
      RenderCollectionPage(context.url_prefix, path, std::move(members));
  HeaderMap& headers = sink.Headers();
  headers.Set("Content-Type", "text/html; charset=utf-8");
  headers.Set("Content-Security-Policy", CollectionPagePolicy());
  headers.Set("X-Content-Type-Options", "nosniff");
  // The listing changes with every upload: a browser must ask again.
  headers.Set("Cache-Control", "no-store");
  sink.ChooseStatus(200);
  if (request.method == "HEAD") {
    headers.Set("Content-Length", std::to_string(page.size()));
    return {0, Status()};
  }
  // Output failures are remembered by the sink and reported at its finish.
  sink.WriteWhole(page).IgnoreError();
  return {0, Status()};
}

}  // namespace folvane
