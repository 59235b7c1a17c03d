/* Timing whole CGI processes from C: start a program with a given
 * environment and standard input, read its whole reply from a pipe as a web
 * server would, and take the wall time from before the start to after the
 * exit. Shared by the benches that interleave what they compare run by run,
 * so that both sides see the same machine. */
#ifndef FOLVANE_BENCH_SPAWN_TIMING_H
#define FOLVANE_BENCH_SPAWN_TIMING_H

#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Runs binary with argv and env (both NULL-terminated) and body on
 * standard input; the reply goes to out (at most size - 1 bytes,
 * NUL-terminated). Returns the wall time in milliseconds, or -1 when the
 * program could not start or did not exit with status 0. */
static double RunTimedArgs(const char* binary, char** argv, char** env,
                           const char* body, char* out, size_t size) {
  int in[2], reply[2];
  if (pipe(in) != 0) return -1;
  if (pipe(reply) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, reply[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, reply[0]);
  pid_t pid;
  double start = NowMs();
  int rc = posix_spawn(&pid, binary, &actions, NULL, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(reply[1]);
  if (rc != 0) {
    close(in[1]);
    close(reply[0]);
    return -1;
  }
  /* A body cut short is no measurement: the run still ends (the program
   * sees the end of its input and is waited for), then counts as failed. */
  size_t len = strlen(body);
  int body_failed = len > 0 && write(in[1], body, len) != (ssize_t)len;
  close(in[1]);
  size_t got = 0;
  char sink[4096];
  for (;;) {
    /* Past size the reply is still read to its end, so that the program
     * never waits on a full pipe. */
    char* at = got < size - 1 ? out + got : sink;
    size_t room = got < size - 1 ? size - 1 - got : sizeof sink;
    ssize_t n = read(reply[0], at, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (at != sink) got += (size_t)n;
  }
  out[got] = '\0';
  close(reply[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double end = NowMs();
  if (body_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return end - start;
}

/* The same without arguments. */
static double RunTimed(const char* binary, char** env, const char* body,
                       char* out, size_t size) {
  char* argv[] = {(char*)binary, NULL};
  return RunTimedArgs(binary, argv, env, body, out, size);
}

static int CompareMs(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* The median of n samples; sorts them in place. */
static double MedianMs(double* samples, int n) {
  qsort(samples, (size_t)n, sizeof(double), CompareMs);
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

#endif
