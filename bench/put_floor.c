/* The floor for a PUT: copy standard input into a temporary file in the
 * target's directory in 64 KiB blocks, flush it to disk and rename it over
 * the target, with nothing else around it. bench/put_throughput.sh compares
 * folvane storing the same body against this. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "block_copy.h"

int main(int argc, char** argv) {
  static char temp[4096];
  if (argc != 2) {
    fprintf(stderr, "usage: put_floor TARGET\n");
    return 2;
  }
  const char* slash = strrchr(argv[1], '/');
  int dir_len = slash == NULL ? 0 : (int)(slash - argv[1] + 1);
  snprintf(temp, sizeof temp, "%.*s.put-floor-%ld", dir_len, argv[1],
           (long)getpid());
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror(temp);
    return 1;
  }
  if (CopyBlocks(STDIN_FILENO, fd) != 0) return 1;
  if (fsync(fd) != 0 || close(fd) != 0 || rename(temp, argv[1]) != 0) {
    perror(temp);
    unlink(temp);
    return 1;
  }
  return 0;
}
