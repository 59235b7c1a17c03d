/* The cost of small requests against the floor of any CGI: for each row
 * (a request given by its environment), folvane and the floor program run
 * in turn, run after run, so that both see the same machine however its
 * speed drifts, and the row's ratio is that of the two medians.
 *
 *   startup_run FOLVANE FLOOR RUNS ROW [; ROW]...
 *   ROW: NAME STATUS [VAR=VALUE]...
 *
 * Every process gets this program's own environment plus the row's
 * variables; folvane's reply must begin with "Status: STATUS". Before the
 * timed runs, each row runs a few times untimed, so that the page cache and
 * the processor's caches hold what a busy server's would. */
#include "spawn_timing.h"

enum { kMaxRows = 16, kMaxRowVars = 16, kWarmup = 20 };

struct Row {
  const char* name;
  const char* status;
  char** env;
  double* folvane;
  double* floor;
};

extern char** environ;

static char** RowEnv(char** vars, int n) {
  int base = 0;
  while (environ[base] != NULL) ++base;
  char** env = calloc((size_t)(base + n + 1), sizeof(char*));
  if (env == NULL) exit(1);
  memcpy(env, environ, (size_t)base * sizeof(char*));
  memcpy(env + base, vars, (size_t)n * sizeof(char*));
  return env;
}

static double Once(const char* binary, const struct Row* row, int check) {
  static char out[1 << 16];
  double ms = RunTimed(binary, row->env, "", out, sizeof out);
  char want[64];
  snprintf(want, sizeof want, "Status: %s", row->status);
  if (ms < 0 || (check && strncmp(out, want, strlen(want)) != 0)) {
    fprintf(stderr, "%s: %s: want \"%s\", got:\n%.300s\n", row->name, binary,
            want, out);
    exit(1);
  }
  return ms;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr,
            "usage: %s FOLVANE FLOOR RUNS NAME STATUS [VAR=VALUE]... "
            "[; NAME STATUS [VAR=VALUE]...]...\n",
            argv[0]);
    return 2;
  }
  const char* folvane = argv[1];
  const char* floor = argv[2];
  int runs = atoi(argv[3]);
  if (runs < 1) return 2;
  struct Row rows[kMaxRows];
  int nrows = 0;
  for (int i = 4; i < argc;) {
    if (nrows == kMaxRows || i + 1 >= argc) return 2;
    struct Row* row = &rows[nrows++];
    row->name = argv[i];
    row->status = argv[i + 1];
    i += 2;
    int n = 0;
    while (i + n < argc && strcmp(argv[i + n], ";") != 0) ++n;
    if (n > kMaxRowVars) return 2;
    row->env = RowEnv(argv + i, n);
    i += n + 1;
    row->folvane = calloc((size_t)runs, sizeof(double));
    row->floor = calloc((size_t)runs, sizeof(double));
    if (row->folvane == NULL || row->floor == NULL) return 1;
  }
  for (int r = 0; r < nrows; ++r) {
    for (int w = 0; w < kWarmup; ++w) {
      Once(folvane, &rows[r], 1);
      Once(floor, &rows[r], 0);
    }
  }
  for (int run = 0; run < runs; ++run) {
    for (int r = 0; r < nrows; ++r) {
      /* Each goes first in every other run: the first of a pair can find
       * the processor in a different state from the second. */
      if (run % 2 == 0) {
        rows[r].folvane[run] = Once(folvane, &rows[r], 1);
        rows[r].floor[run] = Once(floor, &rows[r], 0);
      } else {
        rows[r].floor[run] = Once(floor, &rows[r], 0);
        rows[r].folvane[run] = Once(folvane, &rows[r], 1);
      }
    }
  }
  printf("medians of %d runs each, interleaved with the floor's\n", runs);
  for (int r = 0; r < nrows; ++r) {
    double a = MedianMs(rows[r].folvane, runs);
    double b = MedianMs(rows[r].floor, runs);
    printf("%-34s folvane %7.3f ms  floor %7.3f ms  ratio %5.2f\n",
           rows[r].name, a, b, a / b);
  }
  return 0;
}
