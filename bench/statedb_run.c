/* Per-request cost of the state database: runs folvane directly as a CGI
 * process, with FOLVANE_STATE_DB set and without, the two interleaved in
 * one loop so that both see the same machine, and prints the median wall
 * time of each request kind in each mode.
 *
 *   statedb_run BINARY TREE DB RUNS
 *
 * Each round, in both modes: LOCK of a file, PUT of 13 bytes to it and
 * UNLOCK. With the database the PUT carries the lock's token in its If
 * header and the UNLOCK removes the lock (so the next round can lock
 * again); without it a lock ends with its process, so the PUT goes without
 * If (with one it would be refused) and the UNLOCK finds no lock. Then
 * OPTIONS and GET, which never open the database, with the variable set and
 * unset. Every reply's status is checked, so a mode that silently fails
 * does not pass for a fast one. */
#include "spawn_timing.h"

enum { kMaxEnv = 16, kKinds = 6, kModes = 2, kFloor = 5 };
static const char* const kKindNames[kKinds] = {"LOCK",    "PUT", "UNLOCK",
                                               "OPTIONS", "GET", "floor"};

static const char* binary;
static const char* tree;
static const char* db;

struct Env {
  char* vars[kMaxEnv + 1];
  char store[kMaxEnv][1024];
  int n;
};

static void Add(struct Env* e, const char* name, const char* value) {
  snprintf(e->store[e->n], sizeof e->store[e->n], "%s=%s", name, value);
  e->vars[e->n] = e->store[e->n];
  e->vars[++e->n] = NULL;
}

static void Request(struct Env* e, const char* method, const char* uri,
                    int with_db) {
  e->n = 0;
  e->vars[0] = NULL;
  Add(e, "REQUEST_METHOD", method);
  Add(e, "REQUEST_URI", uri);
  Add(e, "SERVER_PROTOCOL", "HTTP/1.1");
  Add(e, "HTTP_HOST", "127.0.0.1");
  Add(e, "REMOTE_ADDR", "127.0.0.1");
  Add(e, "FOLVANE_DIR", tree);
  Add(e, "FOLVANE_URL_PREFIX", "/dav");
  if (with_db) Add(e, "FOLVANE_STATE_DB", db);
}

static double* samples[kKinds][kModes];

/* Times one request and checks that its reply starts with want. */
static void Timed(int kind, int mode, int round, struct Env* e,
                  const char* body, const char* want, char* out, size_t size) {
  double ms = RunTimed(binary, e->vars, body, out, size);
  if (ms < 0 || strncmp(out, want, strlen(want)) != 0) {
    fprintf(stderr, "%s (%s): want \"%s\", got:\n%.300s\n", kKindNames[kind],
            mode ? "database" : "memory", want, out);
    exit(1);
  }
  samples[kind][mode][round] = ms;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    fprintf(stderr, "usage: %s BINARY TREE DB RUNS [SQLITE_FLOOR CGI_FLOOR]\n",
            argv[0]);
    return 2;
  }
  const char* sqlite_floor = argc == 7 ? argv[5] : NULL;
  const char* cgi_floor = argc == 7 ? argv[6] : NULL;
  binary = argv[1];
  tree = argv[2];
  db = argv[3];
  int runs = atoi(argv[4]);
  if (runs < 1) return 2;
  for (int k = 0; k < kKinds; ++k) {
    for (int m = 0; m < kModes; ++m) {
      samples[k][m] = calloc((size_t)runs, sizeof(double));
      if (samples[k][m] == NULL) return 1;
    }
  }
  static const char kLockBody[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype>"
      "<D:owner>bench</D:owner></D:lockinfo>";
  char out[8192], header[600], len[32];
  struct Env e;
  for (int round = 0; round < runs; ++round) {
    for (int mode = 0; mode < kModes; ++mode) {
      const char* uri = mode ? "/dav/d.txt" : "/dav/m.txt";
      Request(&e, "LOCK", uri, mode);
      snprintf(len, sizeof len, "%zu", strlen(kLockBody));
      Add(&e, "CONTENT_LENGTH", len);
      Add(&e, "HTTP_TIMEOUT", "Second-600");
      Timed(0, mode, round, &e, kLockBody, "Status: 200", out, sizeof out);
      char token[128] = "none";
      const char* field = strstr(out, "Lock-Token: <");
      if (field != NULL) {
        field += strlen("Lock-Token: <");
        size_t n = strcspn(field, ">");
        if (n < sizeof token) {
          memcpy(token, field, n);
          token[n] = '\0';
        }
      }

      Request(&e, "PUT", uri, mode);
      Add(&e, "CONTENT_LENGTH", "13");
      if (mode) {
        snprintf(header, sizeof header, "(<%s>)", token);
        Add(&e, "HTTP_IF", header);
      }
      Timed(1, mode, round, &e, "hello, world\n", "Status: 201", out,
            sizeof out);

      Request(&e, "UNLOCK", uri, mode);
      snprintf(header, sizeof header, "<%s>", token);
      Add(&e, "HTTP_LOCK_TOKEN", header);
      Timed(2, mode, round, &e, "", mode ? "Status: 204" : "Status: 409", out,
            sizeof out);
    }
    // The requests that never open the database, the two modes side by
    // side and in turn first: each follows a request of its own kind, not
    // a lock request of its mode, whose after-effects (a larger process
    // just torn down) would otherwise count against one mode.
    for (int kind = 3; kind <= 4; ++kind) {
      for (int i = 0; i < kModes; ++i) {
        int mode = (round + i) % kModes;
        Request(&e, kind == 3 ? "OPTIONS" : "GET",
                kind == 3 ? "/dav/" : "/dav/m.txt", mode);
        Timed(kind, mode, round, &e, "", "Status: 200", out, sizeof out);
      }
    }
    if (sqlite_floor != NULL) {
      char* no_env[] = {NULL};
      const char* const programs[kModes] = {cgi_floor, sqlite_floor};
      for (int mode = 0; mode < kModes; ++mode) {
        char* args[] = {(char*)programs[mode], (char*)db, NULL};
        samples[kFloor][mode][round] =
            RunTimedArgs(programs[mode], args, no_env, "", out, sizeof out);
        if (samples[kFloor][mode][round] < 0) {
          fprintf(stderr, "%s failed\n", programs[mode]);
          return 1;
        }
      }
    }
  }
  printf("%-8s %12s %12s %12s\n", "request", "without ms", "with ms",
         "added ms");
  for (int k = 0; k < (sqlite_floor != NULL ? kKinds : kFloor); ++k) {
    double median[kModes];
    for (int m = 0; m < kModes; ++m) {
      median[m] = MedianMs(samples[k][m], runs);
    }
    printf("%-8s %12.3f %12.3f %+12.3f\n", kKindNames[k], median[0], median[1],
           median[1] - median[0]);
  }
  return 0;
}
