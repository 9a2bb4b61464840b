/* An nbdkit filter that logs every write with its bytes, and every flush, in
 * the order the disk took them, so that the disk can be rebuilt as it stood
 * at each flush (tools/nbd/replay.c). nbdkit's own log filter keeps offsets
 * and lengths, not the data.
 *
 *   nbdkit --filter=./writelog.so file disk.img writelog=disk.log journal=J
 *
 * Requests are served one at a time, so the log's order is the disk's. Each
 * record is three little-endian 64-bit words, kind, offset, count, and for a
 * write the count bytes after them:
 *
 *   kind 1  write     (offset, count, then the bytes)
 *   kind 2  zero      (offset, count): trim too, which the file plugin
 *                     turns into a hole that reads back zeros
 *   kind 3  flush     (offset 0, count: the length of the journal file when
 *                     the flush came in, or 0 when there is none); also
 *                     after a write with FUA, with the length when it came
 *
 * The journal's length ties sweepfill's acknowledgments to flushes: a record
 * is appended only after the fsync that made its file durable returned, and
 * that fsync waited for a flush that ended before the record was written; so
 * every record within the length seen at a flush's start was made durable by
 * an earlier flush, and the disk as it stood at this one holds it. */
#include <nbdkit-filter.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { WRITE = 1, ZERO = 2, FLUSH = 3 };

static const char *log_path, *journal_path;
static int log_fd = -1;

static int writelog_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key,
                           const char *value)
{
  if (strcmp(key, "writelog") == 0) {
    log_path = value;
    return 0;
  }
  if (strcmp(key, "journal") == 0) {
    journal_path = value;
    return 0;
  }
  return next(nxdata, key, value);
}

static int writelog_config_complete(nbdkit_next_config_complete *next, nbdkit_backend *nxdata)
{
  if (log_path == NULL) {
    nbdkit_error("writelog=FILE is needed");
    return -1;
  }
  log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    nbdkit_error("%s: %m", log_path);
    return -1;
  }
  return next(nxdata);
}

static int writelog_thread_model(void)
{
  return NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS;
}

static int put(const void *bytes, size_t count)
{
  const char *p = bytes;
  while (count > 0) {
    ssize_t n = write(log_fd, p, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      nbdkit_error("%s: write: %m", log_path);
      return -1;
    }
    p += n;
    count -= (size_t)n;
  }
  return 0;
}

static int record(uint64_t kind, uint64_t offset, uint64_t count, const void *bytes, int *err)
{
  uint64_t head[3] = { htole64(kind), htole64(offset), htole64(count) };
  if (put(head, sizeof head) != 0 || (bytes != NULL && put(bytes, count) != 0)) {
    *err = EIO;
    return -1;
  }
  return 0;
}

/* The journal's length as a request that makes writes durable comes in:
 * taken before it is passed on, since a record appended while it runs may
 * be one this very request makes durable. */
static uint64_t journal_length(void)
{
  struct stat st;
  if (journal_path != NULL && stat(journal_path, &st) == 0)
    return (uint64_t)st.st_size;
  return 0;
}

/* Logged once the disk below has it: a request that failed changed nothing
 * the log must replay. A write with FUA is durable when it returns, and is
 * a flush point too. */
static int writelog_pwrite(nbdkit_next *next, void *handle, const void *buf, uint32_t count,
                           uint64_t offset, uint32_t flags, int *err)
{
  (void)handle;
  const uint64_t journal = (flags & NBDKIT_FLAG_FUA) ? journal_length() : 0;
  if (next->pwrite(next, buf, count, offset, flags, err) != 0)
    return -1;
  if (record(WRITE, offset, count, buf, err) != 0)
    return -1;
  return (flags & NBDKIT_FLAG_FUA) ? record(FLUSH, 0, journal, NULL, err) : 0;
}

static int writelog_zero(nbdkit_next *next, void *handle, uint32_t count, uint64_t offset,
                         uint32_t flags, int *err)
{
  (void)handle;
  if (next->zero(next, count, offset, flags, err) != 0)
    return -1;
  return record(ZERO, offset, count, NULL, err);
}

static int writelog_trim(nbdkit_next *next, void *handle, uint32_t count, uint64_t offset,
                         uint32_t flags, int *err)
{
  (void)handle;
  if (next->trim(next, count, offset, flags, err) != 0)
    return -1;
  return record(ZERO, offset, count, NULL, err);
}

static int writelog_flush(nbdkit_next *next, void *handle, uint32_t flags, int *err)
{
  (void)handle;
  const uint64_t journal = journal_length();
  if (next->flush(next, flags, err) != 0)
    return -1;
  return record(FLUSH, 0, journal, NULL, err);
}

static struct nbdkit_filter filter = {
  .name = "writelog",
  .longname = "log of writes with their data, and of flushes",
  .config = writelog_config,
  .config_complete = writelog_config_complete,
  .config_help = "writelog=<FILE>  The log to append to.\n"
                 "journal=<FILE>   A file whose length each flush notes.",
  .thread_model = writelog_thread_model,
  .pwrite = writelog_pwrite,
  .zero = writelog_zero,
  .trim = writelog_trim,
  .flush = writelog_flush,
};

NBDKIT_REGISTER_FILTER(filter)
