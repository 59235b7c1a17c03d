// The binary as a FastCGI worker: started on a listening socket as a web
// server starts it, spoken to record by record, with the exact bytes of
// what comes back and what it leaves in the tree. Where a reply has a CGI
// counterpart the same binary is run both ways and the two compared.

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "props/etag.h"
#include "store/directory_store.h"
#include "testing/fastcgi_client.h"
#include "testing/process_runner.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace folvane {
namespace {

using testing::CgiEnv;
using testing::HoldsFileBelow;
using testing::Names;
using testing::ProcessResult;
using testing::RunFolvane;
using testing::TempDir;
using testing::WaitForTemporary;
using testing::fcgi::Connection;
using testing::fcgi::EncodePairs;
using testing::fcgi::EncodeRecord;
using testing::fcgi::EncodeRequest;
using testing::fcgi::EncodeStream;
using testing::fcgi::Record;
using testing::fcgi::Reply;
using testing::fcgi::RequestShape;
using testing::fcgi::Worker;
using testing::fcgi::WorkerOptions;
namespace fcgi = testing::fcgi;

using Env = std::map<std::string, std::string>;

const std::string kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\">\n"
    " <D:lockscope><D:exclusive/></D:lockscope>\n"
    " <D:locktype><D:write/></D:locktype>\n"
    "</D:lockinfo>\n";

// The failure line is "YYYY/MM/DD HH:MM:SS message\n"; the message, or
// "" when the line has no date.
std::string FailureMessage(const std::string& line) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (!std::regex_search(line, kStamp)) return "";
  return line.substr(20);
}

// A body whose every offset shows: a misplaced or doubled piece changes
// it.
std::string Pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 23));
  return s;
}

// The reply to a PUT that made or replaced path below root.
std::string CreatedReply(const std::string& root, const std::string& path) {
  DirectoryStore store(root);
  Result<EntryInfo> info = store.Examine(path);
  if (!info.Ok()) return "(no " + path + ")";
  return "Status: 201 Created\r\n"
         "Content-Length: 7\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Etag: " +
         ComputeETag(*info) + "\r\n\r\nCreated";
}

// A request served in full: out on STDOUT, closed by one empty record,
// nothing on STDERR, END_REQUEST last with status 0 and
// FCGI_REQUEST_COMPLETE, every record for id.
void ExpectServed(const Reply& r, const std::string& out, uint16_t id = 1) {
  ASSERT_TRUE(r.ended) << r.Describe();
  EXPECT_EQ(r.app_status, 0u);
  EXPECT_EQ(r.protocol_status, fcgi::kRequestComplete);
  EXPECT_EQ(r.Stdout(id), out);
  EXPECT_EQ(r.Stderr(id), "");
  EXPECT_TRUE(r.StreamClosed(fcgi::kStdout, id)) << r.Describe();
  for (const Record& rec : r.records) {
    EXPECT_EQ(rec.id, id) << r.Describe();
    EXPECT_LE(rec.content.size(), 65535u);
  }
  EXPECT_EQ(r.records.back().type, fcgi::kEndRequest);
}

// The status line of a CGI reply.
std::string StatusLine(const std::string& out) {
  return out.substr(0, out.find("\r\n"));
}

class FastCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WriteFile("hello", "hello world");
    tree_.WriteFile("old.txt", "old content");
    tree_.MakeDir("dir");
    tree_.WriteFile("dir/a", "a");
  }

  // A worker's own standard error holds what the process itself reports,
  // not what its requests do, and a worker reports nothing in these cases
  // unless the test says so: a sanitizer's finding in a worker that a test
  // left running would otherwise go unseen.
  void TearDown() override {
    for (int i = 0; i < workers_; ++i) {
      if (log_checked_.count(i)) continue;
      EXPECT_EQ(runs_.ReadFile("w" + std::to_string(i) + "/worker.err"), "")
          << "worker " << i;
    }
  }

  // A worker over tree_ at /dav, with a directory of its own for the
  // socket and the log; extra adds to, overrides or (with an empty value)
  // removes from its environment.
  std::unique_ptr<Worker> Start(const Env& extra = {},
                                WorkerOptions options = WorkerOptions()) {
    Env env = {{"FOLVANE_DIR", tree_.Path()}, {"FOLVANE_URL_PREFIX", "/dav"}};
    for (const auto& [k, v] : extra) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    options.env = env;
    const std::string dir = runs_.Abs("w" + std::to_string(workers_++));
    runs_.MakeDir(dir.substr(runs_.Path().size() + 1));
    auto w = std::make_unique<Worker>(dir, options);
    EXPECT_TRUE(w->Started());
    return w;
  }

  // A request's parameters: a typical web server's CGI environment for
  // tree_, with extra added.
  Env Params(const std::string& method, const std::string& uri,
             const Env& extra = {}) const {
    Env env = CgiEnv(method, uri, tree_.Path());
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  static WorkerOptions Tcp(const std::string& address) {
    WorkerOptions o;
    o.tcp_address = address;
    return o;
  }
  static WorkerOptions Activated(int listen_pid_offset) {
    WorkerOptions o;
    o.socket_activation = true;
    o.listen_pid_offset = listen_pid_offset;
    return o;
  }
  static WorkerOptions Unprivileged() {
    WorkerOptions o;
    o.unprivileged = true;
    return o;
  }

  // The worker still runs (it has not exited, not even as a zombie).
  static bool Alive(Worker& w) { return !w.WaitExit(0).has_value(); }

  TempDir tree_;
  TempDir runs_;
  int workers_ = 0;
  std::set<int> log_checked_;  // workers whose log the test judges itself
};

// The reply bytes are the CGI reply bytes, however the request is cut into
// records and writes.
TEST_F(FastCgiTest, ServesWhatCgiServes) {
  tree_.WriteFile("large", Pattern(200000));
  struct Case {
    const char* name;
    std::string method, uri;
    Env extra;
  };
  const Case cases[] = {
      {"GET", "GET", "/dav/hello", {}},
      {"HEAD", "HEAD", "/dav/hello", {}},
      {"GET range", "GET", "/dav/hello", {{"HTTP_RANGE", "bytes=0-4"}}},
      {"GET missing", "GET", "/dav/missing", {}},
      // Longer than one record's 65535 bytes.
      {"GET large", "GET", "/dav/large", {}},
      {"OPTIONS file", "OPTIONS", "/dav/hello", {}},
      {"OPTIONS root", "OPTIONS", "/dav/", {}},
      {"PROPFIND", "PROPFIND", "/dav/dir/", {{"HTTP_DEPTH", "1"}}},
  };
  RequestShape cut;
  cut.params_record_size = 7;
  cut.padding = 5;
  cut.long_lengths = true;
  struct Shape {
    const char* name;
    RequestShape shape;
    size_t write_size;
  };
  const Shape shapes[] = {{"one write", {}, 0}, {"cut", cut, 3}};
  std::unique_ptr<Worker> w = Start();
  for (const Case& c : cases) {
    const Env params = Params(c.method, c.uri, c.extra);
    ProcessResult cgi = RunFolvane(params);
    ASSERT_EQ(cgi.exit_status, 0) << c.name;
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.name);
      Connection conn = w->Connect();
      ASSERT_TRUE(conn.Valid());
      ExpectServed(conn.Exchange(params, "", s.shape, s.write_size), cgi.out);
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  EXPECT_EQ(w->Stop(), 0);
}

TEST_F(FastCgiTest, ManagementRecords) {
  std::unique_ptr<Worker> w = Start();
  Connection conn = w->Connect();
  ASSERT_TRUE(conn.Valid());
  const fcgi::Pairs query = {{"FCGI_MAX_CONNS", ""},
                             {"FCGI_MAX_REQS", ""},
                             {"FCGI_MPXS_CONNS", ""},
                             {"FOLVANE_NO_SUCH_VALUE", ""}};
  ASSERT_TRUE(conn.Send(EncodeRecord(fcgi::kGetValues, 0, EncodePairs(query))));
  bool timed_out = false;
  std::optional<Record> r = conn.ReadRecord(fcgi::kReplyTimeoutMs, &timed_out);
  ASSERT_TRUE(r.has_value()) << "timed out: " << timed_out;
  EXPECT_EQ(r->type, fcgi::kGetValuesResult);
  EXPECT_EQ(r->id, 0);
  std::optional<fcgi::Pairs> pairs = fcgi::DecodePairs(r->content);
  ASSERT_TRUE(pairs.has_value());
  std::map<std::string, std::string> values(pairs->begin(), pairs->end());
  EXPECT_EQ(values.size(), pairs->size()) << "a name answered twice";
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values["FCGI_MPXS_CONNS"], "0");
  const std::regex positive("[1-9][0-9]*");
  EXPECT_TRUE(std::regex_match(values["FCGI_MAX_CONNS"], positive))
      << values["FCGI_MAX_CONNS"];
  EXPECT_TRUE(std::regex_match(values["FCGI_MAX_REQS"], positive))
      << values["FCGI_MAX_REQS"];

  // A management record of a type this version does not know, with
  // content and padding to skip.
  ASSERT_TRUE(conn.Send(EncodeRecord(42, 0, "xyz", 5)));
  r = conn.ReadRecord(fcgi::kReplyTimeoutMs, &timed_out);
  ASSERT_TRUE(r.has_value()) << "timed out: " << timed_out;
  EXPECT_EQ(r->type, fcgi::kUnknownType);
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->content, std::string("\x2a\0\0\0\0\0\0\0", 8));

  // Neither ended the connection.
  ProcessResult cgi = RunFolvane(Params("GET", "/dav/hello"));
  ExpectServed(conn.Exchange(Params("GET", "/dav/hello")), cgi.out);
}

TEST_F(FastCgiTest, RolesOtherThanResponderRefused) {
  struct Case {
    const char* name;
    uint16_t role;
    bool keep_conn;
    bool whole_request;  // PARAMS and STDIN follow BEGIN_REQUEST at once
  };
  const Case cases[] = {
      {"authorizer, begin only", fcgi::kAuthorizer, true, false},
      {"filter, whole request", fcgi::kFilter, true, true},
      {"authorizer, whole request, no keep", fcgi::kAuthorizer, false, true},
      {"role 0", 0, true, true},
  };
  std::unique_ptr<Worker> w = Start();
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    RequestShape shape;
    shape.role = c.role;
    shape.keep_conn = c.keep_conn;
    const std::string request =
        EncodeRequest(Params("GET", "/dav/hello"), "", shape);
    ASSERT_TRUE(conn.Send(
        c.whole_request
            ? request
            : EncodeRecord(fcgi::kBeginRequest, 1,
                           fcgi::BeginBody(c.role, c.keep_conn ? 1 : 0))));
    Reply r = conn.ReadReply(1);
    ASSERT_TRUE(r.ended) << r.Describe();
    EXPECT_EQ(r.protocol_status, fcgi::kUnknownRole);
    EXPECT_EQ(r.Stdout(), "");
    EXPECT_EQ(r.records.size(), 1u) << r.Describe();
    if (c.keep_conn) {
      // The records of the refused request are skipped; the connection
      // serves the next one.
      RequestShape next;
      next.id = 2;
      ExpectServed(conn.Exchange(Params("GET", "/dav/hello"), "", next), hello,
                   2);
    }
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// One request at a time per connection: a second BEGIN_REQUEST while the
// first's body is still arriving is refused, and the first completes.
TEST_F(FastCgiTest, SecondRequestOnAConnectionRefused) {
  std::unique_ptr<Worker> w = Start();
  Connection conn = w->Connect();
  ASSERT_TRUE(conn.Valid());
  RequestShape first;
  first.keep_conn = true;
  first.close_stdin = false;
  RequestShape second;
  second.id = 2;
  ASSERT_TRUE(conn.Send(
      EncodeRequest(Params("PUT", "/dav/new.txt", {{"CONTENT_LENGTH", "10"}}),
                    "01234", first) +
          EncodeRequest(Params("GET", "/dav/hello"), "", second) +
          EncodeStream(fcgi::kStdin, 1, "56789"),
      5));
  Reply r = conn.ReadReply(2);
  ASSERT_TRUE(r.ended) << r.Describe();
  EXPECT_EQ(r.protocol_status, fcgi::kCantMpxConn);
  EXPECT_EQ(r.Stdout(2), "");
  bool first_ended = false;
  for (const Record& rec : r.records) {
    first_ended |= rec.type == fcgi::kEndRequest && rec.id == 1;
  }
  if (!first_ended) {
    Reply rest = conn.ReadReply(1);
    r.records.insert(r.records.end(), rest.records.begin(), rest.records.end());
    r.ended = rest.ended;
  }
  ASSERT_TRUE(r.ended) << r.Describe();
  EXPECT_EQ(r.Stdout(1), CreatedReply(tree_.Path(), "/new.txt"));
  EXPECT_TRUE(r.StreamClosed(fcgi::kStdout, 1)) << r.Describe();
  EXPECT_EQ(tree_.ReadFile("new.txt"), "0123456789");
}

TEST_F(FastCgiTest, KeepConnServesRequestsInSequence) {
  std::unique_ptr<Worker> w = Start();
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  const std::string options = RunFolvane(Params("OPTIONS", "/dav/")).out;

  Connection conn = w->Connect();
  ASSERT_TRUE(conn.Valid());
  RequestShape keep;
  keep.keep_conn = true;
  ExpectServed(conn.Exchange(Params("GET", "/dav/hello"), "", keep), hello);
  keep.id = 7;
  ExpectServed(conn.Exchange(Params("OPTIONS", "/dav/"), "", keep), options, 7);
  // The last request drops the flag: the worker closes after it.
  ExpectServed(conn.Exchange(Params("GET", "/dav/hello")), hello);
  EXPECT_TRUE(conn.WaitClosed());

  Connection once = w->Connect();
  ASSERT_TRUE(once.Valid());
  ExpectServed(once.Exchange(Params("GET", "/dav/hello")), hello);
  EXPECT_TRUE(once.WaitClosed());
}

TEST_F(FastCgiTest, PutBodies) {
  struct Case {
    const char* name;
    Env extra;
    std::string body;
    size_t record_size;
    size_t write_size;
    uint8_t padding;
    bool stores;         // else the old file stays, as CGI leaves it
    std::string stored;  // what the file then holds
  };
  const std::string big = Pattern(300000);
  const Case cases[] = {
      {"length, 7-byte records",
       {{"CONTENT_LENGTH", "3000"}},
       Pattern(3000),
       7,
       11,
       3,
       true,
       Pattern(3000)},
      {"length, records and writes apart",
       {{"CONTENT_LENGTH", "300000"}},
       big,
       65535,
       65543,
       0,
       true,
       big},
      {"chunked, no length",
       {{"HTTP_TRANSFER_ENCODING", "chunked"}},
       Pattern(150000),
       4099,
       1000,
       1,
       true,
       Pattern(150000)},
      {"chunked, empty",
       {{"HTTP_TRANSFER_ENCODING", "chunked"}},
       "",
       1,
       0,
       0,
       true,
       ""},
      {"cut short", {{"CONTENT_LENGTH", "10"}}, "abc", 65535, 0, 0, false, ""},
      {"longer than its length",
       {{"CONTENT_LENGTH", "5"}},
       "hello" + Pattern(70000),
       65535,
       0,
       0,
       true,
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("target.txt", "old");
    const std::set<std::string> names = Names(dir.Path());
    Env params = CgiEnv("PUT", "/dav/target.txt", dir.Path());
    for (const auto& [k, v] : c.extra) params[k] = v;
    // Where CGI stores the body its Etag differs from the worker's, so
    // that reply is built from the stored file instead.
    const std::string refused = c.stores ? "" : RunFolvane(params, c.body).out;

    std::unique_ptr<Worker> w = Start();
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    RequestShape shape;
    shape.keep_conn = true;
    shape.stdin_record_size = c.record_size;
    shape.padding = c.padding;
    Reply r = conn.Exchange(params, c.body, shape, c.write_size);
    if (c.stores) {
      EXPECT_EQ(dir.ReadFile("target.txt"), c.stored);
      ExpectServed(r, CreatedReply(dir.Path(), "/target.txt"));
    } else {
      EXPECT_EQ(dir.ReadFile("target.txt"), "old");
      ExpectServed(r, refused);
    }
    EXPECT_EQ(Names(dir.Path()), names);

    // Whatever was left of the body went with its request.
    const std::string now = dir.ReadFile("target.txt");
    Reply next = conn.Exchange(CgiEnv("GET", "/dav/target.txt", dir.Path()));
    ASSERT_TRUE(next.ended) << next.Describe();
    const std::string out = next.Stdout();
    EXPECT_EQ(StatusLine(out), "Status: 200 OK");
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), now.size())), now);
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// A request the gateway cannot form fails as in CGI mode: its failure line
// on STDERR, nothing on STDOUT, application status 1. The worker goes on,
// and on a kept connection the failed request's body is skipped.
TEST_F(FastCgiTest, MalformedEnvironmentFailsAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    Env params;
    std::string body;
    bool keep_conn;
  };
  const Case cases[] = {
      {"no method",
       {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_URI", "/dav/hello"}},
       "",
       false},
      {"bad protocol, kept connection",
       {{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "HTTP/2"}},
       "",
       true},
      {"bad length with a body, kept connection",
       {{"REQUEST_METHOD", "PUT"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_URI", "/dav/old.txt"},
        {"CONTENT_LENGTH", " 5"}},
       "hello",
       true},
  };
  std::unique_ptr<Worker> w = Start();
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env cgi_env = c.params;
    cgi_env["FOLVANE_DIR"] = tree_.Path();
    ProcessResult cgi = RunFolvane(cgi_env, c.body);
    ASSERT_EQ(cgi.exit_status, 1);

    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    RequestShape shape;
    shape.keep_conn = c.keep_conn;
    Reply r = conn.Exchange(c.params, c.body, shape);
    ASSERT_TRUE(r.ended) << r.Describe();
    EXPECT_EQ(r.app_status, 1u);
    EXPECT_EQ(r.protocol_status, fcgi::kRequestComplete);
    EXPECT_EQ(r.Stdout(), "");
    EXPECT_NE(FailureMessage(r.Stderr()), "") << r.Stderr();
    EXPECT_EQ(FailureMessage(r.Stderr()), FailureMessage(cgi.err));
    EXPECT_EQ(tree_.ReadFile("old.txt"), "old content");
    if (c.keep_conn) {
      RequestShape next;
      next.id = 2;
      ExpectServed(conn.Exchange(Params("GET", "/dav/hello"), "", next), hello,
                   2);
    }
    conn.Close();
    ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
  }
  EXPECT_TRUE(Alive(*w));
}

TEST_F(FastCgiTest, AbortDuringPutBody) {
  std::unique_ptr<Worker> w = Start();
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  for (bool keep_conn : {false, true}) {
    for (const char* target : {"old.txt", "new.txt"}) {
      SCOPED_TRACE(std::string(target) + (keep_conn ? ", kept" : ""));
      const std::set<std::string> names = Names(tree_.Path());
      Connection conn = w->Connect();
      ASSERT_TRUE(conn.Valid());
      RequestShape shape;
      shape.keep_conn = keep_conn;
      shape.close_stdin = false;
      ASSERT_TRUE(
          conn.Send(EncodeRequest(Params("PUT", std::string("/dav/") + target,
                                         {{"CONTENT_LENGTH", "100000"}}),
                                  Pattern(4096), shape)));
      EXPECT_TRUE(WaitForTemporary(w->Pid(), tree_.Path(), 4096));
      ASSERT_TRUE(conn.Send(EncodeRecord(fcgi::kAbortRequest, 1, "")));
      Reply r = conn.ReadReply(1);
      EXPECT_TRUE(r.ended) << r.Describe();
      EXPECT_EQ(r.protocol_status, fcgi::kRequestComplete);
      EXPECT_EQ(tree_.ReadFile("old.txt"), "old content");
      EXPECT_EQ(Names(tree_.Path()), names);
      if (keep_conn) {
        RequestShape next;
        next.id = 2;
        ExpectServed(conn.Exchange(Params("GET", "/dav/hello"), "", next),
                     hello, 2);
      }
      EXPECT_TRUE(conn.WaitClosed());
      ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
    }
  }
}

// The web server's client went away and the web server with it: the
// worker's writes fail, and it takes the next connection.
TEST_F(FastCgiTest, ClientGoneMidReply) {
  tree_.WriteFile("large", Pattern(8 << 20));
  std::unique_ptr<Worker> w = Start();
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    ASSERT_TRUE(conn.Send(EncodeRequest(Params("GET", "/dav/large"), "")));
    bool timed_out = false;
    std::optional<Record> first =
        conn.ReadRecord(fcgi::kReplyTimeoutMs, &timed_out);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, fcgi::kStdout);
    conn.Close();
    ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
  }
  EXPECT_TRUE(Alive(*w));
  EXPECT_EQ(w->Stop(), 0);
}

// On TCP the worker serves only the addresses FCGI_WEB_SERVER_ADDRS lists;
// another's connection is closed before a record is read.
TEST_F(FastCgiTest, WebServerAddrsOnIpv4) {
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  std::unique_ptr<Worker> open = Start({}, Tcp("127.0.0.1"));
  std::unique_ptr<Worker> listed = Start(
      {{"FCGI_WEB_SERVER_ADDRS", "127.0.0.3,127.0.0.2"}}, Tcp("127.0.0.1"));
  struct Case {
    Worker* worker;
    const char* from;
    bool served;
  };
  const Case cases[] = {
      {open.get(), "127.0.0.1", true},    {open.get(), "127.0.0.2", true},
      {listed.get(), "127.0.0.1", false}, {listed.get(), "127.0.0.2", true},
      {listed.get(), "127.0.0.4", false}, {listed.get(), "127.0.0.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) +
                 (c.worker == open.get() ? " open" : " listed"));
    Connection conn = c.worker->Connect(c.from);
    ASSERT_TRUE(conn.Valid());
    // A refused connection may be reset under the request being written.
    conn.Send(EncodeRequest(Params("GET", "/dav/hello"), ""));
    Reply r = conn.ReadReply(1);
    if (c.served) {
      ExpectServed(r, hello);
    } else {
      EXPECT_TRUE(r.eof) << r.Describe();
      EXPECT_TRUE(r.records.empty()) << r.Describe();
    }
  }
  EXPECT_TRUE(Alive(*listed));
}

TEST_F(FastCgiTest, WebServerAddrsOnIpv6) {
  {
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (!probe.Valid() ||
        ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
  }
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  struct Case {
    const char* addrs;
    bool served;
  };
  for (const Case& c :
       {Case{"127.0.0.1", false}, Case{"127.0.0.1,::1", true}}) {
    SCOPED_TRACE(c.addrs);
    std::unique_ptr<Worker> w =
        Start({{"FCGI_WEB_SERVER_ADDRS", c.addrs}}, Tcp("::1"));
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    conn.Send(EncodeRequest(Params("GET", "/dav/hello"), ""));
    Reply r = conn.ReadReply(1);
    if (c.served) {
      ExpectServed(r, hello);
    } else {
      EXPECT_TRUE(r.eof) << r.Describe();
      EXPECT_TRUE(r.records.empty()) << r.Describe();
    }
  }
}

// systemd's socket activation: descriptor 3 is the socket when LISTEN_PID
// names the process; a LISTEN_PID naming another leaves it a CGI program,
// which finds no request in its environment.
TEST_F(FastCgiTest, SocketActivation) {
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  std::unique_ptr<Worker> w = Start({}, Activated(0));
  ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
  EXPECT_EQ(w->Stop(), 0);

  std::unique_ptr<Worker> other = Start({}, Activated(1));
  log_checked_.insert(workers_ - 1);
  std::optional<int> status = other->WaitExit(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(FailureMessage(other->StderrLog()),
            "cgi: no REQUEST_METHOD in environment\n");
}

// SIGTERM lets the request in hand finish, even one whose body is still
// coming, and on a kept connection; then the worker exits 0.
TEST_F(FastCgiTest, TerminatedDuringABodyFinishesTheRequest) {
  std::unique_ptr<Worker> w = Start();
  Connection conn = w->Connect();
  ASSERT_TRUE(conn.Valid());
  const std::string body = Pattern(20000);
  RequestShape shape;
  shape.keep_conn = true;
  shape.close_stdin = false;
  ASSERT_TRUE(conn.Send(EncodeRequest(
      Params("PUT", "/dav/old.txt", {{"CONTENT_LENGTH", "20000"}}),
      body.substr(0, 4096), shape)));
  EXPECT_TRUE(WaitForTemporary(w->Pid(), tree_.Path(), 4096));
  ASSERT_EQ(::kill(w->Pid(), SIGTERM), 0);
  ::usleep(200000);
  EXPECT_TRUE(Alive(*w));
  ASSERT_TRUE(conn.Send(EncodeStream(fcgi::kStdin, 1, body.substr(4096))));
  Reply r = conn.ReadReply(1);
  EXPECT_EQ(tree_.ReadFile("old.txt"), body);
  ExpectServed(r, CreatedReply(tree_.Path(), "/old.txt"));
  EXPECT_EQ(w->WaitExit(10000), 0);
  EXPECT_TRUE(conn.WaitClosed());
}

TEST_F(FastCgiTest, TerminatedWhileIdleExits) {
  struct Case {
    const char* name;
    Env env;
    bool hold_connection;  // a kept connection stays open, between requests
  };
  const Case cases[] = {
      {"waiting for a connection", {}, false},
      {"on a kept connection", {}, true},
      {"supervisor of two", {{"FOLVANE_WORKERS", "2"}}, false},
  };
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Worker> w = Start(c.env);
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    RequestShape shape;
    shape.keep_conn = c.hold_connection;
    ExpectServed(conn.Exchange(Params("GET", "/dav/hello"), "", shape), hello);
    if (!c.hold_connection) conn.Close();
    const std::vector<pid_t> children = w->Children();
    EXPECT_EQ(w->Stop(SIGTERM, 5000), 0);
    for (pid_t child : children) {
      EXPECT_NE(::kill(child, 0), 0) << "worker " << child << " outlived it";
    }
    if (c.hold_connection) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

// A worker killed mid-PUT leaves the old file whole; the supervisor's
// other worker, or the one it starts in its place, serves the next
// request.
TEST_F(FastCgiTest, WorkerKilledMidPut) {
  std::unique_ptr<Worker> w = Start({{"FOLVANE_WORKERS", "2"}});
  for (int i = 0; i < 500 && w->Children().size() < 2; ++i) ::usleep(10000);
  ASSERT_EQ(w->Children().size(), 2u);
  const std::set<std::string> names = Names(tree_.Path());
  const std::string hello = RunFolvane(Params("GET", "/dav/hello")).out;

  Connection conn = w->Connect();
  ASSERT_TRUE(conn.Valid());
  RequestShape shape;
  shape.close_stdin = false;
  ASSERT_TRUE(conn.Send(EncodeRequest(
      Params("PUT", "/dav/old.txt", {{"CONTENT_LENGTH", "100000"}}),
      Pattern(4096), shape)));
  pid_t holder = -1;
  for (int i = 0; i < 500 && holder < 0; ++i) {
    for (pid_t child : w->Children()) {
      if (HoldsFileBelow(child, tree_.Path(), 4096)) holder = child;
    }
    if (holder < 0) ::usleep(10000);
  }
  ASSERT_GT(holder, 0) << "no worker took the body";
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(tree_.ReadFile("old.txt"), "old content");
  EXPECT_EQ(Names(tree_.Path()), names);

  ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
  bool replaced = false;
  for (int i = 0; i < 500 && !replaced; ++i) {
    std::vector<pid_t> now = w->Children();
    replaced = now.size() == 2 &&
               std::find(now.begin(), now.end(), holder) == now.end();
    if (!replaced) ::usleep(10000);
  }
  EXPECT_TRUE(replaced) << "the killed worker was not restarted";
  ExpectServed(w->Serve(Params("GET", "/dav/hello")), hello);
  EXPECT_EQ(w->Stop(), 0);
}

// Failures, aborts and replies cut off do not leave descriptors behind:
// after the state database and every other resource a request uses once
// is open, the count stays.
TEST_F(FastCgiTest, DescriptorsStayAcrossRequests) {
  tree_.WriteFile("large", Pattern(1 << 20));
  std::unique_ptr<Worker> w =
      Start({{"FOLVANE_STATE_DB", runs_.Abs("state.db")}});
  const std::string proppatch =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
      "xmlns:Z=\"urn:z\"><D:set><D:prop><Z:p>v</Z:p></D:prop></D:set>"
      "</D:propertyupdate>";
  int after_ten = -1;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    Connection conn = w->Connect();
    ASSERT_TRUE(conn.Valid());
    const std::string name = "/dav/f" + std::to_string(i % 5);
    const std::string lock = "/dav/lock" + std::to_string(i);
    bool cut_off = false;
    Reply r;
    switch (i % 8) {
      case 0:
        r = conn.Exchange(Params("GET", "/dav/hello"));
        break;
      case 1:
        r = conn.Exchange(Params("PUT", name, {{"CONTENT_LENGTH", "4"}}),
                          "body");
        break;
      case 2:
        r = conn.Exchange(Params("PROPFIND", "/dav/", {{"HTTP_DEPTH", "1"}}));
        break;
      case 3:
        r = conn.Exchange({{"SERVER_PROTOCOL", "HTTP/1.1"}});
        EXPECT_EQ(r.app_status, 1u);
        break;
      case 4: {
        ASSERT_TRUE(conn.Send(EncodeRequest(Params("GET", "/dav/large"), "")));
        bool timed_out = false;
        EXPECT_TRUE(conn.ReadRecord(fcgi::kReplyTimeoutMs, &timed_out));
        cut_off = true;
        break;
      }
      case 5: {
        RequestShape shape;
        shape.close_stdin = false;
        ASSERT_TRUE(conn.Send(
            EncodeRequest(Params("PUT", name, {{"CONTENT_LENGTH", "100000"}}),
                          Pattern(5000), shape) +
            EncodeRecord(fcgi::kAbortRequest, 1, "")));
        r = conn.ReadReply(1);
        break;
      }
      case 6:
        r = conn.Exchange(
            Params("PROPPATCH", "/dav/hello",
                   {{"CONTENT_LENGTH", std::to_string(proppatch.size())}}),
            proppatch);
        break;
      case 7: {
        RequestShape keep;
        keep.keep_conn = true;
        r = conn.Exchange(
            Params("LOCK", lock,
                   {{"CONTENT_LENGTH", std::to_string(kLockInfo.size())}}),
            kLockInfo, keep);
        EXPECT_TRUE(r.ended) << r.Describe();
        r = conn.Exchange(Params("GET", "/dav/missing"));
        break;
      }
    }
    if (cut_off) continue;
    EXPECT_TRUE(r.ended) << r.Describe();
    // The worker is done with the connection once it closes it.
    EXPECT_TRUE(conn.WaitClosed());
    if (i == 9) after_ten = fcgi::DescriptorCount(w->Pid());
  }
  EXPECT_GT(after_ten, 0);
  EXPECT_EQ(fcgi::DescriptorCount(w->Pid()), after_ten);
  EXPECT_EQ(w->Stop(), 0);
}

// Each request serves the tree its own parameters name, else the one of
// the worker's environment; locks without a state database end with the
// request that took them, as they do in CGI mode.
TEST_F(FastCgiTest, NoStateLeaksBetweenRequests) {
  TempDir a, b;
  a.WriteFile("f", "tree A");
  b.WriteFile("f", "tree B");
  tree_.WriteFile("f", "worker's tree");
  struct Case {
    const char* name;
    Env params;
  };
  Env own = CgiEnv("GET", "/dav/f", tree_.Path());
  own.erase("FOLVANE_DIR");
  Env other_prefix = own;
  other_prefix["FOLVANE_URL_PREFIX"] = "/other";
  other_prefix["REQUEST_URI"] = "/other/f";
  const Case cases[] = {
      {"A", CgiEnv("GET", "/dav/f", a.Path())},
      {"B", CgiEnv("GET", "/dav/f", b.Path())},
      {"worker's", own},
      {"A again", CgiEnv("GET", "/dav/f", a.Path())},
      {"other prefix", other_prefix},
      {"PROPFIND B",
       [&] {
         Env e = CgiEnv("PROPFIND", "/dav/", b.Path());
         e["HTTP_DEPTH"] = "1";
         return e;
       }()},
      {"PROPFIND worker's",
       [&] {
         Env e = own;
         e["REQUEST_METHOD"] = "PROPFIND";
         e["REQUEST_URI"] = "/dav/";
         e["HTTP_DEPTH"] = "1";
         return e;
       }()},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Env cgi = c.params;
    if (!cgi.count("FOLVANE_DIR")) cgi["FOLVANE_DIR"] = tree_.Path();
    expected.push_back(RunFolvane(cgi).out);
  }
  std::unique_ptr<Worker> w = Start();
  // The worker serves one connection at a time: the kept one is done with
  // before the others.
  {
    Connection kept = w->Connect();
    ASSERT_TRUE(kept.Valid());
    RequestShape keep;
    keep.keep_conn = true;
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + ", kept connection");
      ExpectServed(kept.Exchange(cases[i].params, "", keep), expected[i]);
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectServed(w->Serve(cases[i].params), expected[i]);
  }

  // A web server that names the tree only by its document root and the
  // prefix by the script name, to a worker whose environment names
  // neither.
  std::unique_ptr<Worker> bare =
      Start({{"FOLVANE_DIR", ""}, {"FOLVANE_URL_PREFIX", ""}});
  Env server = {{"REQUEST_METHOD", "GET"},   {"REQUEST_URI", "/dav/f"},
                {"SCRIPT_NAME", "/dav"},     {"PATH_INFO", "/f"},
                {"DOCUMENT_ROOT", a.Path()}, {"SERVER_PROTOCOL", "HTTP/1.1"},
                {"HTTP_HOST", "localhost"}};
  const std::string by_root = RunFolvane(server).out;
  EXPECT_NE(by_root.find("tree A"), std::string::npos) << by_root;
  ExpectServed(bare->Serve(server), by_root);

  // A lock taken in one request: gone in the next without a state
  // database, kept by one.
  for (bool with_db : {false, true}) {
    SCOPED_TRACE(with_db ? "state database" : "no state database");
    Env lock = Params("LOCK", with_db ? "/dav/db-locked" : "/dav/mem-locked",
                      {{"CONTENT_LENGTH", std::to_string(kLockInfo.size())}});
    Env put = Params("PUT", lock["REQUEST_URI"], {{"CONTENT_LENGTH", "1"}});
    if (with_db) {
      lock["FOLVANE_STATE_DB"] = runs_.Abs("locks.db");
      put["FOLVANE_STATE_DB"] = runs_.Abs("locks.db");
    }
    Reply locked = w->Serve(lock, kLockInfo);
    ASSERT_TRUE(locked.ended) << locked.Describe();
    EXPECT_EQ(StatusLine(locked.Stdout()), "Status: 201 Created");
    Reply written = w->Serve(put, "x");
    ASSERT_TRUE(written.ended) << written.Describe();
    EXPECT_EQ(StatusLine(written.Stdout()),
              with_db ? "Status: 423 Locked" : "Status: 201 Created");
  }
}

// FOLVANE_BROWSER as the other settings: from the request's parameters,
// else from the worker's environment; the page is the CGI program's, and
// a worker that served it answers the next request without it as before.
TEST_F(FastCgiTest, BrowserSettingFromParametersOrEnvironment) {
  const Env page_cgi = Params("GET", "/dav/dir/", {{"FOLVANE_BROWSER", "1"}});
  const Env refused_cgi = Params("GET", "/dav/dir/");
  const std::string page = RunFolvane(page_cgi).out;
  const std::string refused = RunFolvane(refused_cgi).out;
  ASSERT_EQ(StatusLine(page), "Status: 200 OK");
  ASSERT_EQ(StatusLine(refused), "Status: 405 Method Not Allowed");
  std::unique_ptr<Worker> plain = Start();
  ExpectServed(plain->Serve(page_cgi), page);
  ExpectServed(plain->Serve(refused_cgi), refused);
  std::unique_ptr<Worker> browsing = Start({{"FOLVANE_BROWSER", "on"}});
  ExpectServed(browsing->Serve(refused_cgi), page);
  ExpectServed(
      browsing->Serve(Params("GET", "/dav/dir/", {{"FOLVANE_BROWSER", "0"}})),
      refused);
  EXPECT_EQ(plain->Stop(), 0);
  EXPECT_EQ(browsing->Stop(), 0);
}

// Where permissions matter the worker runs as uid 65534, and refuses what
// the CGI program run as that user refuses, with the same bytes.
TEST_F(FastCgiTest, UnprivilegedWorkerRefusesAsCgiDoes) {
  TempDir site;
  ASSERT_EQ(::chmod(site.Path().c_str(), 0755), 0);
  site.MakeDir("tree");
  site.WriteFile("tree/open", "open");
  site.MakeDir("tree/sub");
  testing::GiveTree(site.Abs("tree"));
  // Left to root: unreadable and unwritable by the worker.
  site.WriteFile("tree/secret", "secret", 0600);
  site.MakeDir("tree/sealed", 0755);
  site.WriteFile("tree/sealed/x", "x");
  const std::string root = site.Abs("tree");
  struct Case {
    const char* name;
    Env params;
    std::string body;
    bool refused = true;
  };
  auto with_length = [&](Env e, const std::string& body) {
    e["CONTENT_LENGTH"] = std::to_string(body.size());
    return e;
  };
  const Case cases[] = {
      {"GET unreadable", CgiEnv("GET", "/dav/secret", root), ""},
      {"PUT over unwritable",
       with_length(CgiEnv("PUT", "/dav/secret", root), "x"), "x"},
      {"PUT into unwritable dir",
       with_length(CgiEnv("PUT", "/dav/sealed/new", root), "x"), "x"},
      {"MKCOL in unwritable dir", CgiEnv("MKCOL", "/dav/sealed/d", root), ""},
      {"DELETE in unwritable dir", CgiEnv("DELETE", "/dav/sealed/x", root), ""},
      {"PROPFIND",
       [&] {
         Env e = CgiEnv("PROPFIND", "/dav/", root);
         e["HTTP_DEPTH"] = "1";
         return e;
       }(),
       "", false},
  };
  std::unique_ptr<Worker> w = Start({}, Unprivileged());
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    Reply r = w->Serve(c.params, c.body);
    EXPECT_TRUE(r.ended) << c.name << ": " << r.Describe();
    replies.push_back(r.Stdout());
  }
  EXPECT_EQ(site.ReadFile("tree/secret"), "secret");
  EXPECT_FALSE(site.Exists("tree/sealed/new"));
  EXPECT_TRUE(site.Exists("tree/sealed/x"));
  testing::RunUnprivileged([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      ProcessResult cgi = RunFolvane(cases[i].params, cases[i].body);
      EXPECT_EQ(replies[i], cgi.out);
      if (cases[i].refused) {
        EXPECT_NE(StatusLine(cgi.out).substr(8, 1), "2") << cgi.out;
      }
    }
  });
}

}  // namespace
}  // namespace folvane
