/* The loop the copying floors share: everything from one descriptor to
 * another in 64 KiB blocks, with nothing else around it, as the least a
 * program pays to move the bytes folvane moves. */
#ifndef FOLVANE_BENCH_BLOCK_COPY_H
#define FOLVANE_BENCH_BLOCK_COPY_H

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

/* Copies from in until its end into out, through interruptions. Returns 0,
 * or 1 after printing which call failed. */
static int CopyBlocks(int in, int out) {
  static char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("read");
      return 1;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        perror("write");
        return 1;
      }
      done += w;
    }
  }
}

#endif
