/* The floor for a GET: copy one file to standard output in 64 KiB blocks,
 * with nothing else around it. bench/get_throughput.sh compares folvane
 * serving the same file through a CGI pipe against this. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "block_copy.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: copy_floor FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  return CopyBlocks(fd, STDOUT_FILENO);
}
