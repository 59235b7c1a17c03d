/* The floor of any request process that records something in the state
 * database: open the file as folvane does (WAL, synchronous=NORMAL, no
 * checkpoint at close, no lookaside or bulk page cache), run one write
 * transaction of one row (the token counter, as a LOCK bumps it), close,
 * and print a fixed CGI reply. Linked statically against the same SQLite.
 *
 *   sqlite_floor DATABASE */
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK)
    return 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, NULL);
  sqlite3_busy_timeout(db, 2000);
  int rc = sqlite3_exec(db,
                        "PRAGMA synchronous=NORMAL;"
                        "BEGIN IMMEDIATE;"
                        "UPDATE token_counter SET value = value + 1;"
                        "COMMIT",
                        NULL, NULL, NULL);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return 1;
  static const char kReply[] = "Status: 200 OK\r\n\r\n";
  return write(STDOUT_FILENO, kReply, sizeof kReply - 1) ==
                 (ssize_t)(sizeof kReply - 1)
             ? 0
             : 1;
}
