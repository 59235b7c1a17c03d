/* The price of a durable PROPPATCH: its transaction with synchronous=FULL
 * (the WAL synced at the commit) against the same with NORMAL, each in a
 * fresh process as a request is, the two interleaved round after round;
 * then PROPPATCH through folvane itself (which commits with FULL) and LOCK
 * (which commits with NORMAL) for scale. Prints the medians and the ratio.
 *
 *   durability_run FOLVANE TREE DATABASE RUNS */
#define _GNU_SOURCE
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* One PROPPATCH's write, as folvane does it, in this (child) process. */
static int Commit(const char* path, const char* sync, int round) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK)
    return 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, NULL);
  sqlite3_busy_timeout(db, 2000);
  char sql[512];
  snprintf(sql, sizeof sql,
           "PRAGMA synchronous=%s; BEGIN IMMEDIATE;"
           "INSERT OR REPLACE INTO dead_props(path, ns, local, dev, ino,"
           " birth, seq, element) VALUES ('/bench', 'urn:b', 'v', 1, 2, 3, 1,"
           " '<p:v xmlns:p=\"urn:b\">%d</p:v>'); COMMIT",
           sync, round);
  int rc = sqlite3_exec(db, sql, NULL, NULL, NULL);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

static double TimeCommit(const char* path, const char* sync, int round) {
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) _exit(Commit(path, sync, round));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "commit with %s failed\n", sync);
    exit(1);
  }
  return Now() - start;
}

/* folvane with the method and body; the reply's status must be want. */
static double TimeFolvane(const char* bin, const char* tree, const char* db,
                          const char* method, const char* body,
                          const char* want) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) exit(1);
  char cl[48], dir[4096], state[4096];
  snprintf(cl, sizeof cl, "CONTENT_LENGTH=%zu", strlen(body));
  snprintf(dir, sizeof dir, "FOLVANE_DIR=%s", tree);
  snprintf(state, sizeof state, "FOLVANE_STATE_DB=%s", db);
  char m[64];
  snprintf(m, sizeof m, "REQUEST_METHOD=%s", method);
  char* env[] = {m,
                 "REQUEST_URI=/dav/f",
                 "SERVER_PROTOCOL=HTTP/1.1",
                 "HTTP_HOST=localhost",
                 "FOLVANE_URL_PREFIX=/dav",
                 dir,
                 state,
                 cl,
                 NULL};
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    char* argv[] = {(char*)bin, NULL};
    execve(bin, argv, env);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (write(in[1], body, strlen(body)) != (ssize_t)strlen(body)) exit(1);
  close(in[1]);
  char reply[8192];
  size_t got = 0;
  ssize_t n;
  while ((n = read(out[0], reply + got, sizeof reply - 1 - got)) > 0) got += n;
  reply[got] = 0;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double took = Now() - start;
  if (strstr(reply, want) == NULL) {
    fprintf(stderr, "%s: unexpected reply: %s\n", method, reply);
    exit(1);
  }
  return took;
}

static int Cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Median(double* v, int n) {
  qsort(v, n, sizeof *v, Cmp);
  return v[n / 2];
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char *bin = argv[1], *tree = argv[2], *db = argv[3];
  int runs = atoi(argv[4]);
  double* normal = calloc(runs, sizeof(double));
  double* full = calloc(runs, sizeof(double));
  double* patch = calloc(runs, sizeof(double));
  double* lock = calloc(runs, sizeof(double));
  const char* update =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
      "<v xmlns=\"urn:b\">x</v></D:prop></D:set></D:propertyupdate>";
  const char* lockinfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  /* Sets the file up (schema, WAL). */
  TimeFolvane(bin, tree, db, "PROPPATCH", update, "200 OK");
  for (int i = 0; i < runs; ++i) {
    /* Each goes first every other round: the first after folvane's
     * requests pays for what they left (a longer WAL to index). */
    if (i % 2 == 0) {
      normal[i] = TimeCommit(db, "NORMAL", i);
      full[i] = TimeCommit(db, "FULL", i);
    } else {
      full[i] = TimeCommit(db, "FULL", i);
      normal[i] = TimeCommit(db, "NORMAL", i);
    }
    patch[i] = TimeFolvane(bin, tree, db, "PROPPATCH", update, "200 OK");
    lock[i] = TimeFolvane(bin, tree, db, "LOCK", lockinfo, "Status: 200");
    /* The lock is dropped behind folvane's back, so the next LOCK of the
     * same file is granted too; UNLOCK itself is not timed. */
    sqlite3* h = NULL;
    if (sqlite3_open(db, &h) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 2000);
      sqlite3_exec(h, "DELETE FROM locks", NULL, NULL, NULL);
    }
    sqlite3_close(h);
  }
  double mn = Median(normal, runs), mf = Median(full, runs);
  printf("%-34s %9s\n", "median of", "ms");
  printf("%-34s %9.3f\n", "commit, synchronous=NORMAL", mn);
  printf("%-34s %9.3f\n", "commit, synchronous=FULL", mf);
  printf("%-34s %9.2f\n", "ratio FULL / NORMAL", mf / mn);
  printf("%-34s %9.3f\n", "PROPPATCH through folvane (FULL)",
         Median(patch, runs));
  printf("%-34s %9.3f\n", "LOCK through folvane (NORMAL)", Median(lock, runs));
  return 0;
}
