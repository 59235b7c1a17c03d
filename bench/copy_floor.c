/* The floor for a GET: copy one file to standard output in 64 KiB blocks,
 * with nothing else around it. bench/get_throughput.sh compares folvane
 * serving the same file through a CGI pipe against this. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[65536];
  if (argc != 2) {
    fprintf(stderr, "usage: copy_floor FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("read");
      return 1;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(STDOUT_FILENO, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        perror("write");
        return 1;
      }
      done += w;
    }
  }
  return 0;
}
