/* An nbdkit filter that holds each request for a number of microseconds
 * before passing it on. nbdkit's own delay filter takes whole milliseconds
 * only, and the latencies worth measuring a sweep against start well below
 * one: a local SSD array or a fast network answers in 100 to 500 us.
 *
 *   nbdkit --filter=./usdelay.so file disk.img rdelay-us=500 wdelay-us=500
 */
#include <nbdkit-filter.h>

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

static unsigned rdelay_us, wdelay_us;

static void hold(unsigned us)
{
  struct timespec left = { us / 1000000, (long)(us % 1000000) * 1000 };
  while (nanosleep(&left, &left) == -1 && errno == EINTR)
    ;
}

/* The default timer slack, 50 us, would be a large share of 100 us. */
static void usdelay_load(void)
{
  prctl(PR_SET_TIMERSLACK, 1UL);
}

static int usdelay_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key,
                          const char *value)
{
  if (strcmp(key, "rdelay-us") == 0)
    return nbdkit_parse_unsigned(key, value, &rdelay_us);
  if (strcmp(key, "wdelay-us") == 0)
    return nbdkit_parse_unsigned(key, value, &wdelay_us);
  return next(nxdata, key, value);
}

/* Timer slack is per thread, and nbdkit serves requests on threads of its
 * own; setting it again where the delay is taken is one cheap call. */
static int usdelay_pread(nbdkit_next *next, void *handle, void *buf, uint32_t count, uint64_t offset,
                         uint32_t flags, int *err)
{
  (void)handle;
  if (rdelay_us) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    hold(rdelay_us);
  }
  return next->pread(next, buf, count, offset, flags, err);
}

static int usdelay_pwrite(nbdkit_next *next, void *handle, const void *buf, uint32_t count,
                          uint64_t offset, uint32_t flags, int *err)
{
  (void)handle;
  if (wdelay_us) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    hold(wdelay_us);
  }
  return next->pwrite(next, buf, count, offset, flags, err);
}

static struct nbdkit_filter filter = {
  .name = "usdelay",
  .longname = "delay in microseconds",
  .load = usdelay_load,
  .config = usdelay_config,
  .config_help = "rdelay-us=<N>  Read delay in microseconds.\n"
                 "wdelay-us=<N>  Write delay in microseconds.",
  .pread = usdelay_pread,
  .pwrite = usdelay_pwrite,
};

NBDKIT_REGISTER_FILTER(filter)
