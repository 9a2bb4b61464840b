#include "stamped.hpp"

#include "program.hpp"
#include "unfinished.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fill {
namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;

// Large writes keep the system calls far below the cost of the data; a
// buffer serves the patterned and the stamped files alike, one for each
// file that can be in writing at once. Only the ones a run uses are ever
// touched, and so take memory.
constexpr std::size_t CHUNK_BLOCKS = 256;

alignas(64) pattern::word chunks[unfinished::MAX_FILES][CHUNK_BLOCKS * BLOCK_WORDS];

// The set's identity, as the first block of the first file that has a
// stamped sector there says: a rewrite keeps it, so that the new
// generation is told from another set's blocks.
bool find_identity(const char* prefix, std::uint64_t& set)
{
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(name, prefix, index);
        const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        pattern::word* first = chunks[0];
        const ssize_t got = ::pread(fd, first, BLOCK_SIZE, 0);
        ::close(fd);
        if (got != static_cast<ssize_t>(BLOCK_SIZE))
            continue;
        if (const stamp::block_reading b = stamp::read_block(pattern::const_block(first, BLOCK_WORDS)); b.stamped) {
            set = b.set;
            return true;
        }
    }
    return false;
}

// One file of the set, overwritten where it lies: no truncation, no new
// file, so that what the storage does with an overwrite is what is tested.
bool rewrite_file(const char* name, std::int64_t blocks, std::uint64_t set, std::uint32_t file,
                  std::uint32_t generation, pattern::progress& shown)
{
    const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        shown.erase();
        diag(errno, "%s: open", name);
        return false;
    }
    struct stat st {};
    const char* refused = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (st.st_size != blocks * static_cast<std::int64_t>(BLOCK_SIZE))
        refused = "not of the length given";
    if (refused != nullptr) {
        ::close(fd);
        shown.erase();
        diag(0, "%s: %s (%jd bytes, %" PRId64 " blocks given): not rewritten", name, refused,
             static_cast<intmax_t>(st.st_size), blocks);
        return false;
    }
    std::int64_t failed_at = 0;
    const char* failed = nullptr;
    int err = 0;
    if (!write_stamped(fd, blocks, set, file, generation, failed_at))
        failed = "write";
    else if (::fsync(fd) != 0)
        failed = "fsync";
    err = errno;
    if (::close(fd) != 0 && failed == nullptr) {
        failed = "close";
        err = errno;
    }
    if (failed == nullptr)
        return true;
    shown.erase();
    if (failed[0] == 'w')
        diag(err, "%s: block %" PRId64 ": write (the file is left part rewritten)", name, failed_at);
    else
        diag(err, "%s: %s (the file is rewritten but may not be on stable storage)", name, failed);
    return false;
}

} // namespace

bool write_all(int fd, const char* data, std::size_t size, std::size_t& done)
{
    for (done = 0; done < size;) {
        ssize_t rc = ::write(fd, data + done, size - done);
        if (rc < 0)
            return false;
        done += static_cast<std::size_t>(rc);
    }
    return true;
}

bool write_blocks(int fd, std::int64_t blocks, std::int64_t& failed_at,
                  void (*make)(pattern::block, std::int64_t, const void*), const void* context, int room)
{
    pattern::word* chunk = chunks[room];
    for (std::int64_t first = 0; first < blocks; first += CHUNK_BLOCKS) {
        const std::int64_t n = std::min<std::int64_t>(CHUNK_BLOCKS, blocks - first);
        for (std::int64_t b = 0; b < n; ++b)
            make(pattern::block(chunk + b * BLOCK_WORDS, BLOCK_WORDS), first + b, context);
        std::size_t done = 0;
        if (!write_all(fd, reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n) * BLOCK_SIZE,
                       done)) {
            failed_at = first + static_cast<std::int64_t>(done / BLOCK_SIZE);
            return false;
        }
    }
    return true;
}

bool write_stamped(int fd, std::int64_t blocks, std::uint64_t set, std::uint32_t file, std::uint32_t generation,
                   std::int64_t& failed_at, int room)
{
    const stamp::origin whose{set, file, 0, 0, generation};
    return write_blocks(
        fd, blocks, failed_at,
        [](pattern::block into, std::int64_t k, const void* context) {
            stamp::origin o = *static_cast<const stamp::origin*>(context);
            o.block = static_cast<std::uint64_t>(k);
            stamp::fill(into, stamp::expect(o));
        },
        &whose, room);
}

void show_progress(pattern::progress& shown, int done, std::int64_t blocks)
{
    if (!shown.shown())
        return;
    const double bytes = static_cast<double>(done) * static_cast<double>(blocks) * BLOCK_SIZE;
    const double elapsed = std::max(shown.seconds(), 1e-9);
    shown.show("%d/%d files, %.1f MiB/s", done, pattern::SET_SIZE, bytes / elapsed / (1024 * 1024));
}

std::uint64_t new_set_identity()
{
    std::uint64_t id = 0;
    ssize_t got = 0;
    do
        got = ::getrandom(&id, sizeof id, 0);
    while (got < 0 && errno == EINTR);
    // Without the call (a kernel before 3.17), the time and the process
    // still tell sets made apart.
    if (got != static_cast<ssize_t>(sizeof id))
        id ^= static_cast<std::uint64_t>(::time(nullptr)) << 20 ^ static_cast<std::uint64_t>(::getpid());
    return id;
}

int rewrite(const char* prefix, std::int64_t blocks, std::uint32_t generation, pattern::progress& shown,
            ack_journal& acks)
{
    std::uint64_t set = 0;
    if (!find_identity(prefix, set)) {
        diag(0, "%s: not a stamped set: no file's first block holds a stamped sector", prefix);
        return status::STOPPED;
    }
    using journal::record;
    if (acks.on() && !acks.append({record::kind::run_rewrite, set, 0, generation, blocks}))
        return status::STOPPED;
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(name, prefix, index);
        const auto file = static_cast<std::uint32_t>(index);
        if (!rewrite_file(name, blocks, set, file, generation, shown))
            return status::STOPPED;
        if (acks.on() && !acks.append({record::kind::ack, set, file, generation, blocks}))
            return status::STOPPED;
        show_progress(shown, index + 1, blocks);
    }
    shown.erase();
    return status::OK;
}

} // namespace fill
