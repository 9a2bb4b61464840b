/* Rebuilds a disk as it stood at its next flush from the log that
 * tools/nbd/writelog.c kept: applies to IMAGE (a copy of the disk as the
 * log began, or as an earlier call left it) the records of LOG from byte
 * FROM on, up to and with the next flush, and prints where the record after
 * that flush begins and the journal length the flush noted:
 *
 *   replay LOG IMAGE FROM      -> "NEXT JOURNAL_LENGTH", status 0
 *                                 status 3: no flush after FROM (IMAGE unchanged)
 *                                 status 1: an error, on standard error
 *
 * Called from 0 and then from each NEXT in turn, it takes IMAGE from one
 * flush point to the next. */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { WRITE = 1, ZERO = 2, FLUSH = 3 };
enum { CHUNK = 1 << 20 };

static char buf[CHUNK];

static void fail(const char *what)
{
  fprintf(stderr, "replay: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void get(int fd, uint64_t at, void *to, size_t count, const char *log)
{
  ssize_t n = pread(fd, to, count, (off_t)at);
  if (n < 0)
    fail(log);
  if ((size_t)n != count) {
    fprintf(stderr, "replay: %s: a record cut short at byte %" PRIu64 "\n", log, at);
    exit(1);
  }
}

static void put(int fd, uint64_t at, const void *from, size_t count, const char *image)
{
  if (pwrite(fd, from, count, (off_t)at) != (ssize_t)count)
    fail(image);
}

int main(int argc, char **argv)
{
  if (argc != 4) {
    fprintf(stderr, "usage: replay LOG IMAGE FROM\n");
    return 1;
  }
  const char *log = argv[1], *image = argv[2];
  uint64_t at = strtoull(argv[3], NULL, 10);
  int in = open(log, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail(log);
  off_t end = lseek(in, 0, SEEK_END);
  if (end < 0)
    fail(log);
  /* A first pass finds the flush; nothing is applied when there is none. */
  uint64_t flush_at = 0, journal = 0;
  int found = 0;
  for (uint64_t p = at; p + 24 <= (uint64_t)end;) {
    uint64_t head[3];
    get(in, p, head, sizeof head, log);
    uint64_t kind = le64toh(head[0]), count = le64toh(head[2]);
    if (kind == FLUSH) {
      flush_at = p;
      journal = count;
      found = 1;
      break;
    }
    p += 24 + (kind == WRITE ? count : 0);
  }
  if (!found)
    return 3;
  int out = open(image, O_WRONLY | O_CLOEXEC);
  if (out < 0)
    fail(image);
  memset(buf, 0, sizeof buf);
  for (uint64_t p = at; p < flush_at;) {
    uint64_t head[3];
    get(in, p, head, sizeof head, log);
    uint64_t kind = le64toh(head[0]), offset = le64toh(head[1]), count = le64toh(head[2]);
    p += 24;
    if (kind == WRITE) {
      for (uint64_t done = 0; done < count;) {
        size_t n = count - done < CHUNK ? (size_t)(count - done) : CHUNK;
        get(in, p + done, buf, n, log);
        put(out, offset + done, buf, n, image);
        done += n;
      }
      memset(buf, 0, sizeof buf);
      p += count;
    } else if (kind == ZERO) {
      for (uint64_t done = 0; done < count;) {
        size_t n = count - done < CHUNK ? (size_t)(count - done) : CHUNK;
        put(out, offset + done, buf, n, image);
        done += n;
      }
    } else {
      fprintf(stderr, "replay: %s: unknown record kind %" PRIu64 " at byte %" PRIu64 "\n", log, kind, p - 24);
      return 1;
    }
  }
  if (close(out) != 0)
    fail(image);
  printf("%" PRIu64 " %" PRIu64 "\n", flush_at + 24, journal);
  return 0;
}
