// sweepdrop: evicts a file set from the page cache, without root, so that
// the sweep after it reads the device and not the kernel's memory.
#include "member.hpp"
#include "options.hpp"
#include "pattern.hpp"
#include "program.hpp"
#include "layers.hpp"
#include "resident.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using set::verdict;

// Pages can be busy for a moment when the drop comes: being read in, or
// being invalidated by the file system itself (a GlusterFS client does both
// as it learns that another client changed a file), and the kernel passes
// busy pages over. A few more drops a moment apart catch them. Pages held
// for good, mapped or locked by another process, stay whatever is done, so
// the pauses spent on them are bounded over the whole run.
constexpr long RETRY_PAUSES_NS[] = {0, 1'000'000, 10'000'000};
constexpr long RETRY_BUDGET_NS = 1'000'000'000;

struct tally {
    int files = 0;     // dropped and counted
    int uncounted = 0; // dropped, but what stayed could not be counted
    std::int64_t dropped = 0;
    std::int64_t cached = 0;
    long paused_ns = 0;
    bool memory_told = false;
    bool layers_told = false;
    bool uncounted_told = false;
    int status = status::OK;

    // A drop that failed outranks pages known to stay cached, which outrank
    // files that could not be dropped or counted: each says more of what
    // the next sweep will read.
    void worse(int s)
    {
        auto rank = [](int r) {
            return r == status::STOPPED ? 3 : r == status::CACHED ? 2 : r == status::UNREAD ? 1 : 0;
        };
        if (rank(s) > rank(status))
            status = s;
    }
};

// Where a file's data and pages are. The file systems whose files live in
// memory and nowhere else keep every page, as dropping one would lose the
// data. An overlay's inode holds no page: they are the file's in the layer
// that holds it, which may be one of those.
struct place {
    const char* memory = nullptr; // "tmpfs" or "ramfs"
    bool overlay = false;
    bool layer_found = true; // for an overlay: the layer holding the file was found
    drop::stacked below;     // for an overlay: the file holding its data
    const drop::stacked* through() const { return overlay ? &below : nullptr; }
};

place place_of(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return {};
    switch (fs.f_type) {
    case TMPFS_MAGIC:
        return {"tmpfs", false, true, {}};
    case RAMFS_MAGIC:
        return {"ramfs", false, true, {}};
    case OVERLAYFS_SUPER_MAGIC: {
        drop::layer layer = drop::overlay_layer(fd);
        return {layer.memory, true, layer.found, {layer.data}};
    }
    }
    return {};
}

// Drops again what stayed, while it goes on staying and pauses are left.
drop::residency drop_again(int fd, off_t size, const drop::stacked* through, drop::residency after, tally& t)
{
    for (long pause : RETRY_PAUSES_NS) {
        if (after.err != 0 || after.pages == 0)
            break;
        if (pause > 0) {
            if (t.paused_ns + pause > RETRY_BUDGET_NS)
                break;
            t.paused_ns += pause;
            timespec moment{0, pause};
            ::nanosleep(&moment, nullptr);
        }
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        after = drop::cached_pages(fd, size, through);
    }
    return after;
}

// Writes back, drops and counts what stayed. A write-back, drop or count
// that fails is told and the run goes on: the other files can still be
// dropped, and the status says this one was not.
void drop_file(int fd, const char* name, member::kind type, tally& t)
{
    // fstat gives a block device no size; the end of the file is its size.
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        diag(errno, "%s: seek to the end", name);
        t.worse(status::STOPPED);
        return;
    }
    // The pages must be clean to be dropped. Linux writes them back for a
    // descriptor open for reading only, so a file nobody may write to here
    // is dropped all the same.
    if (::fdatasync(fd) != 0) {
        diag(errno, "%s: fdatasync", name);
        t.worse(status::STOPPED);
    }
    // A block device's node lives on devtmpfs, whatever holds its data.
    const place where = type == member::kind::regular ? place_of(fd) : place{};
    const char* memory = where.memory;
    // Counted after the write-back, which leaves the pages cached: mapping
    // the file to count them can touch its access time, and that must not
    // be what the write-back writes.
    drop::residency before = drop::cached_pages(fd, size, where.through());
    const int refused = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (refused != 0) {
        diag(refused, "%s: posix_fadvise", name);
        t.worse(status::STOPPED);
    }
    drop::residency after = drop::cached_pages(fd, size, where.through());
    if (refused == 0 && memory == nullptr)
        after = drop_again(fd, size, where.through(), after, t);
    if (!after.counted) {
        // The drop was made, but nothing proves it; a count the kernel
        // would make up is never claimed. Every such file would say the
        // same; once is enough, and the summary counts them.
        // On an overlay whose layer cannot be found, that is what is told.
        ++t.uncounted;
        if (memory == nullptr && where.layer_found) {
            const bool first = !t.uncounted_told;
            t.uncounted_told = true;
            if (first && after.err != 0)
                diag(after.err,
                     "%s: dropped, but what stayed cached cannot be counted by a user who neither owns it nor may write to it: %s",
                     name, after.call);
            else if (first)
                diag(0,
                     "%s: dropped, but what stayed cached cannot be counted by a user who neither owns it nor may write to it: mincore answers such a user that every page is cached",
                     name);
            t.worse(status::UNREAD);
            return;
        }
    } else if (after.err != 0) {
        diag(after.err, "%s: %s", name, after.call);
        t.worse(status::STOPPED);
        return;
    } else {
        ++t.files;
        if (before.err == 0 && before.counted)
            t.dropped += std::max<std::int64_t>(before.pages - after.pages, 0);
        t.cached += after.pages;
    }

    if (memory != nullptr) {
        // Every file there would say the same; once is enough.
        if (!t.memory_told)
            diag(0,
                 "%s: on %s, which keeps its files only in memory: the next sweep reads memory, not a device",
                 name, memory);
        t.memory_told = true;
        t.worse(status::CACHED);
    } else if (!where.layer_found) {
        if (!t.layers_told)
            diag(0,
                 "%s: on overlayfs, whose layer holding it cannot be found from here: whether the next sweep reads a device cannot be told",
                 name);
        t.layers_told = true;
        t.worse(status::CACHED);
    }
    if (memory == nullptr && after.pages > 0) {
        const std::int64_t page = drop::page_size();
        const std::int64_t pages = (static_cast<std::int64_t>(size) + page - 1) / page;
        diag(0, "%s: %" PRId64 " of %" PRId64 " page%s still cached", name, after.pages, pages,
             plural(pages));
        t.worse(status::CACHED);
    }
}

// A failed open that says no file is there to hold pages: a gap in the set,
// a prefix through a plain file, a symbolic link that leads nowhere.
bool no_file(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

verdict drop_member(const char* name, const member::opened& file, tally& t)
{
    if (file.fd >= 0) {
        if (file.type != member::kind::directory)
            drop_file(file.fd, name, file.type, t);
    } else if (member::is_special(file.type)) {
        // Nothing of it is in the page cache, so the answer still holds.
        set::pass_over(name, file.type);
    } else if (!member::about_the_file(file.err)) {
        diag(file.err, "%s: open", name);
        t.worse(status::STOPPED);
    } else if (!no_file(file.err)) {
        // A file that is there but cannot be opened (no permission, EIO on
        // open) may well have pages cached, and nothing here can drop them.
        diag(file.err, "%s: open", name);
        t.worse(status::UNREAD);
    }
    return verdict::next_file;
}

constexpr cli::command COMMAND{"sweepdrop <prefix>", {}};

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    std::span<char* const> operands = cli::operands(argc, argv, COMMAND);
    if (operands.size() != 1)
        usage(COMMAND.synopsis);
    const char* prefix = operands[0];
    if (!prefix_fits(prefix))
        return status::USAGE;

    tally t;
    // Out of descriptors or memory, the walk stops at the name it could not
    // open, having told it.
    set::reach r = set::walk_reached(prefix, pattern::SET_SIZE, [&](int, const char* name, const member::opened& file) {
        return drop_member(name, file, t);
    });
    if (r == set::reach::stopped)
        t.worse(status::STOPPED);
    else if (r == set::reach::nothing_opened)
        t.worse(status::UNREAD);
    // Where it is read by a person, say how far the drop went; in a log,
    // silence means the whole set left the cache.
    if (::isatty(STDERR_FILENO) == 1) {
        char uncounted[64] = "";
        if (t.uncounted > 0)
            std::snprintf(uncounted, sizeof uncounted, ", %d file%s not counted", t.uncounted,
                          plural(t.uncounted));
        diag(0, "%d file%s, %" PRId64 " page%s dropped, %" PRId64 " page%s still cached%s", t.files,
             plural(t.files), t.dropped, plural(t.dropped), t.cached, plural(t.cached), uncounted);
    }
    return t.status;
}
