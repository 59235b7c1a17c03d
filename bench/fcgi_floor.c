/* The floor of any FastCGI responder: takes connections on the listening
 * socket at descriptor 0, reads each request's records up to the end of its
 * STDIN stream and answers every one with the same 200 reply carrying a
 * 4 KiB body, in one write, honouring FCGI_KEEP_CONN. Put behind a web
 * server in folvane's place, it measures what the server and the hop to
 * the responder cost, so that folvane's small requests can be given as a
 * share of it.
 *
 * With FOLVANE_WORKERS=N it forks N - 1 more processes on the same socket,
 * as folvane does; they end with the first one (PR_SET_PDEATHSIG). */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBody = 4096, kHead = 8 };

static unsigned char reply[kHead + 128 + kBody + 64];
static size_t reply_size;

static void Header(unsigned char* p, int type, int length, int padding) {
  p[0] = 1;
  p[1] = (unsigned char)type;
  p[2] = 0;
  p[3] = 1;
  p[4] = (unsigned char)(length >> 8);
  p[5] = (unsigned char)length;
  p[6] = (unsigned char)padding;
  p[7] = 0;
}

/* STDOUT record with the CGI reply, the empty STDOUT record, END_REQUEST. */
static void BuildReply(void) {
  static const char kStatus[] =
      "Status: 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 4096\r\n\r\n";
  size_t text = sizeof kStatus - 1 + kBody;
  int padding = (int)(-text & 7);
  unsigned char* p = reply;
  Header(p, 6, (int)text, padding);
  p += kHead;
  memcpy(p, kStatus, sizeof kStatus - 1);
  p += sizeof kStatus - 1;
  memset(p, 'x', kBody);
  p += kBody + padding;
  Header(p, 6, 0, 0);
  p += kHead;
  Header(p, 3, 8, 0);
  p += kHead;
  memset(p, 0, 8);
  p += 8;
  reply_size = (size_t)(p - reply);
}

static int ReadFull(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

/* Serves one connection; returns when it ends. */
static void Serve(int fd) {
  static unsigned char content[65535 + 255];
  for (;;) {
    int keep = 0;
    for (;;) {
      unsigned char h[kHead];
      if (ReadFull(fd, h, kHead) != 0) return;
      size_t length = ((size_t)h[4] << 8) | h[5];
      if (ReadFull(fd, content, length + h[6]) != 0) return;
      if (h[1] == 1 && length >= 3) keep = content[2] & 1;
      if (h[1] == 5 && length == 0) break;
    }
    size_t off = 0;
    while (off < reply_size) {
      ssize_t n = send(fd, reply + off, reply_size - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += (size_t)n;
    }
    if (!keep) return;
  }
}

int main(void) {
  BuildReply();
  const char* workers = getenv("FOLVANE_WORKERS");
  int n = workers != NULL ? atoi(workers) : 1;
  for (int i = 1; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      break;
    }
  }
  for (;;) {
    int fd = accept(0, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    Serve(fd);
    close(fd);
  }
}
