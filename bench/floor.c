/* The floor of any CGI program: start, write a fixed reply of the size of
 * folvane's OPTIONS reply in one call, exit. Linked statically, it measures
 * what exec, the process itself and its exit cost, so that folvane's
 * start-up can be given as a multiple of it. */
#include <unistd.h>

static const char kReply[] =
    "Status: 200 OK\r\n"
    "Allow: OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Dav: 1, 2\r\n"
    "Ms-Author-Via: DAV\r\n"
    "\r\n";

int main(void) {
  const char* p = kReply;
  size_t left = sizeof kReply - 1;
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= (size_t)n;
  }
  return 0;
}
