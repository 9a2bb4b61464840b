// sweepfill: makes a patterned or stamped file set, each of its files
// created anew and on stable storage before it takes its name, and the names
// on stable storage before it reports success; or rewrites a stamped set in
// place at a new generation.
#include "ack_journal.hpp"
#include "count.hpp"
#include "options.hpp"
#include "pattern.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "stamped.hpp"
#include "syncer.hpp"
#include "unfinished.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;

// One self-overwriting line on a terminal, kept when the run ends: the
// files made and how fast.
pattern::progress shown(pattern::progress::ending::kept);

// diag(), on a line of its own below the progress line. The longest message
// holds two names of at most unfinished::NAME_SIZE bytes.
[[gnu::format(printf, 2, 3)]] void report(int err, const char* format, ...)
{
    char message[3 * unfinished::NAME_SIZE];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    shown.erase();
    diag(err, "%s", message);
}

// The directory that holds the set's names: PREFIX up to its last '/', or
// the working directory.
struct set_directory {
    char path[pattern::NAME_SIZE] = ".";
    int fd = -1;

    explicit set_directory(const char* prefix)
    {
        if (const char* slash = std::strrchr(prefix, '/')) {
            auto n = static_cast<std::size_t>(slash - prefix) + 1;
            std::memcpy(path, prefix, n);
            path[n] = '\0';
        }
    }
};

// The temporary names are longer than the set's own; a directory that
// would refuse them is told before anything is made, as prefix_fits tells
// a prefix too long for the set's names.
bool partial_names_fit(const char* prefix, const set_directory& dir, pid_t pid)
{
    char name[pattern::NAME_SIZE];
    char temp[unfinished::NAME_SIZE];
    if (!pattern::form_name(name, prefix, pattern::SET_SIZE - 1) || !unfinished::form_name(temp, name, pid))
        return false;
    const char* slash = std::strrchr(temp, '/');
    const char* last = slash != nullptr ? slash + 1 : temp;
    // No answer (a missing directory, no limit) leaves it to the create.
    long name_max = ::pathconf(dir.path, _PC_NAME_MAX);
    if (name_max < 0 || std::strlen(last) <= static_cast<std::size_t>(name_max))
        return true;
    diag(
        0,
        "%s: prefix too long: the temporary names of its files would pass the %ld bytes a file name may have here",
        prefix, name_max);
    return false;
}

// Writes the patterned blocks 0 to blocks - 1; false with errno set, and
// the block the write failed in in failed_at.
bool write_pattern(int fd, std::int64_t blocks, std::int64_t& failed_at)
{
    return fill::write_blocks(
        fd, blocks, failed_at, [](pattern::block into, std::int64_t k, const void*) { pattern::fill(into, k); },
        nullptr);
}

// Whether the set name is free: EEXIST if anything has it, even a dangling
// symbolic link, another errno if it cannot be told, 0 if free.
int name_taken(const char* name)
{
    struct stat st {};
    if (::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

bool rename_unsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

bool link_unsupported(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// How a file takes a name here without ever replacing one: rename with
// RENAME_NOREPLACE in one step where the file system has it (NFS, Lustre and
// CephFS refuse the flag), else link and unlink (vfat and some FUSE file
// systems have no links). The set is one directory, so what failed once as
// unsupported is not tried again.
struct namer {
    int rename_refused = 0; // errno of an unsupported rename, 0 while it works
};

// Gives the finished file at temp, of the slot, its set name; on failure
// the temporary file is removed and the reason told.
bool give_name(const char* temp, const char* name, namer& how, int slot)
{
    if (how.rename_refused == 0) {
        int err = 0;
        {
            unfinished::signals_held held;
            if (::renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
                unfinished::named(slot);
                return true;
            }
            err = errno;
        }
        if (!rename_unsupported(err)) {
            unfinished::remove(slot);
            if (err == EEXIST)
                report(err, "%s: create", name);
            else
                report(err, "%s: rename (temporary file removed)", name);
            return false;
        }
        how.rename_refused = err;
    }
    int err = 0;
    {
        unfinished::signals_held held;
        if (::link(temp, name) == 0) {
            int unlink_err = ::unlink(temp) == 0 ? 0 : errno;
            unfinished::named(slot);
            if (unlink_err == 0)
                return true;
            report(unlink_err, "%s: unlink (%s is whole and kept)", temp, name);
            return false;
        }
        err = errno;
    }
    unfinished::remove(slot);
    if (err == EEXIST)
        report(err, "%s: create", name);
    else if (link_unsupported(err))
        report(0, "%s: name without replacing (temporary file removed): rename: %s; link: %s", name,
               std::strerror(how.rename_refused), std::strerror(err));
    else
        report(err, "%s: link (temporary file removed)", name);
    return false;
}

// A name is on stable storage only once its directory is; without this a
// power cut after a run that said it made the set could take files back.
// All the names are in the one directory, so one fsync after the last
// suffices: a run cut short has no set to keep anyway. The directory is
// opened once the first name is made, so that a directory that cannot be
// opened stops the run at its first file, not after the last.
bool open_directory(set_directory& dir)
{
    if (dir.fd >= 0)
        return true;
    dir.fd = ::open(dir.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        return true;
    report(errno, "%s: open (to fsync the set's names)", dir.path);
    return false;
}

bool sync_names(const set_directory& dir)
{
    if (::fsync(dir.fd) == 0)
        return true;
    report(errno, "%s: fsync (the set's names may not be on stable storage)", dir.path);
    return false;
}

// A file this run created but could not finish would pass for a shorter
// patterned file, so it goes.
bool give_up(int fd, int slot)
{
    if (fd >= 0)
        ::close(fd);
    unfinished::remove(slot);
    return false;
}

// What a new file holds: the pattern, or the stamps of its set at the first
// generation.
struct format {
    bool stamped = false;
    std::uint64_t set = 0;
};

bool write_blocks(int fd, std::int64_t blocks, const format& f, int index, std::int64_t& failed_at)
{
    if (f.stamped)
        return fill::write_stamped(fd, blocks, f.set, static_cast<std::uint32_t>(index), stamp::FIRST_GENERATION,
                                   failed_at);
    return write_pattern(fd, blocks, failed_at);
}

// A file of the set on its way: written under its temporary name, and not
// yet on stable storage and named while fd is open.
struct in_flight {
    char name[pattern::NAME_SIZE];
    char temp[unfinished::NAME_SIZE];
    int index = 0;
    int fd = -1;
};

// How the files in flight reach stable storage: one fsync after another,
// or each on a thread of the syncer's.
enum class syncing { in_turn, threads };

// Creates and writes the file; with other files in flight, it is handed
// to the syncer at once, so that the storage has all of them to work on.
bool begin_file(in_flight& f, int slot, std::int64_t blocks, const format& what, pid_t pid, syncing how_synced)
{
    if (int err = name_taken(f.name); err != 0) {
        report(err, "%s: create", f.name);
        return false;
    }
    if (!unfinished::form_name(f.temp, f.name, pid)) {
        report(ENAMETOOLONG, "%s: create", f.name);
        return false;
    }
    int fd = unfinished::create(f.temp, slot);
    if (fd < 0) {
        report(errno, "%s: create", f.temp);
        return false;
    }
    std::int64_t failed_at = 0;
    if (!write_blocks(fd, blocks, what, f.index, failed_at)) {
        report(errno, "%s: block %" PRId64 ": write (incomplete file removed)", f.name, failed_at);
        return give_up(fd, slot);
    }
    if (how_synced == syncing::threads)
        syncer::submit(slot, fd);
    f.fd = fd;
    return true;
}

// With a journal, the file is acknowledged only once its name is durable
// too: the directory is made durable after each name, not once at the end.
// The files are finished in index order, so the acknowledgments are too.
bool finish_file(in_flight& f, int slot, std::int64_t blocks, const format& what, set_directory& dir, namer& how,
                 syncing how_synced, fill::ack_journal& acks)
{
    const int fd = f.fd;
    f.fd = -1;
    if (int err = how_synced == syncing::threads ? syncer::wait(slot) : (::fsync(fd) == 0 ? 0 : errno); err != 0) {
        report(err, "%s: fsync (incomplete file removed)", f.name);
        return give_up(fd, slot);
    }
    if (::close(fd) != 0) {
        report(errno, "%s: close (incomplete file removed)", f.name);
        return give_up(-1, slot);
    }
    if (!give_name(f.temp, f.name, how, slot) || !open_directory(dir))
        return false;
    if (!acks.on())
        return true;
    return sync_names(dir) && acks.append({journal::record::kind::ack, what.set, static_cast<std::uint32_t>(f.index),
                                           stamp::FIRST_GENERATION, blocks});
}

// The files still in flight when the run stops were never finished: none
// may stay. A file being synchronised is closed only once its fsync is back.
void abandon(std::span<in_flight> window, syncing how_synced)
{
    for (std::size_t slot = 0; slot < window.size(); ++slot)
        if (window[slot].fd >= 0) {
            if (how_synced == syncing::threads)
                (void)syncer::wait(static_cast<int>(slot));
            (void)give_up(window[slot].fd, static_cast<int>(slot));
            window[slot].fd = -1;
        }
}

// Constant-initialised at namespace scope: a static in a function would be
// guarded, and bring in the C++ library for it.
in_flight window[unfinished::MAX_FILES];

// Makes the set with `streams` files in flight: file k is begun once file
// k - streams is finished, so that the files are still synchronised, named
// and acknowledged in index order, and one stream makes one file after
// another.
bool make_set(const char* prefix, std::int64_t blocks, const format& what, int streams, pid_t pid,
              set_directory& dir, fill::ack_journal& acks)
{
    namer how;
    // Without threads to be had, the files in flight are synchronised in turn.
    const syncing how_synced = streams > 1 && syncer::start(streams) > 0 ? syncing::threads : syncing::in_turn;
    for (int index = 0; index < pattern::SET_SIZE + streams; ++index) {
        const int slot = index % streams;
        in_flight& f = window[slot];
        if (index >= streams) {
            if (!finish_file(f, slot, blocks, what, dir, how, how_synced, acks)) {
                abandon({window, static_cast<std::size_t>(streams)}, how_synced);
                return false;
            }
            fill::show_progress(shown, index - streams + 1, blocks);
        }
        if (index >= pattern::SET_SIZE)
            continue;
        (void)pattern::form_name(f.name, prefix, index);
        f.index = index;
        if (!begin_file(f, slot, blocks, what, pid, how_synced)) {
            abandon({window, static_cast<std::size_t>(streams)}, how_synced);
            return false;
        }
    }
    return true;
}

enum : int { STREAMS, STAMP, GENERATION, JOURNAL };
constexpr cli::option OPTIONS[] = {
    {"streams", "N", "keep N files in flight, each still synchronised before it is named (1 to 64; 1 by default)"},
    {"stamp", nullptr, "make a stamped set, whose every sector says its set, file, block and generation"},
    {"generation", "G", "rewrite the existing stamped set in place at generation G (1 to 4294967295)"},
    {"journal", "FILE", "append a durable record to FILE for each file once it is durable (with --stamp)"},
};
constexpr cli::command COMMAND{
    "sweepfill [--streams N] [--stamp [--generation G] [--journal FILE]] <prefix> <blocks>", OPTIONS};

struct options {
    const char* prefix = "";
    std::int64_t blocks = 0;
    int streams = 1;
    bool streams_given = false;
    bool stamp = false;
    std::optional<std::uint32_t> generation;
    const char* journal = nullptr;
};

options parse(int argc, char* argv[])
{
    options o;
    cli::parser p(argc, argv, COMMAND);
    for (int given; (given = p.next()) != cli::END;) {
        switch (given) {
        case STREAMS:
            o.streams = static_cast<int>(p.count(1, unfinished::MAX_FILES));
            o.streams_given = true;
            break;
        case STAMP: o.stamp = true; break;
        case GENERATION: o.generation = static_cast<std::uint32_t>(p.count(1, UINT32_MAX)); break;
        case JOURNAL: o.journal = p.value(); break;
        }
    }
    if (o.journal != nullptr && !o.stamp) {
        diag(0, "--journal: records the generations of a stamped set, and needs --stamp; try 'sweepfill --help'");
        std::exit(status::USAGE);
    }
    if (o.generation && !o.stamp) {
        diag(0, "--generation: rewrites a stamped set, and needs --stamp; try 'sweepfill --help'");
        std::exit(status::USAGE);
    }
    // The rewrite opens one existing file after another, in place; files in
    // flight are for new sets, whose temporary names keep them unseen.
    if (o.generation && o.streams_given) {
        diag(0, "--streams: makes a new set, and cannot go with --generation; try 'sweepfill --help'");
        std::exit(status::USAGE);
    }
    std::span<char* const> operands = p.operands();
    if (operands.size() != 2)
        usage(COMMAND.synopsis);
    o.prefix = operands[0];
    std::optional<std::int64_t> blocks = pattern::parse_count(operands[1], pattern::MAX_BLOCKS);
    if (!blocks)
        usage(COMMAND.synopsis);
    o.blocks = *blocks;
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    const options o = parse(argc, argv);
    const char* prefix = o.prefix;
    if (!prefix_fits(prefix))
        return status::USAGE;
    // A journal that cannot be written would acknowledge nothing: it is
    // opened before the set is touched.
    fill::ack_journal acks;
    if (o.journal != nullptr && !acks.open(o.journal))
        return status::STOPPED;
    if (!fill::remove_leftovers(prefix))
        return status::STOPPED;
    if (o.generation) {
        report_file_size_limit();
        return fill::rewrite(prefix, o.blocks, *o.generation, shown, acks);
    }
    pid_t pid = ::getpid();
    set_directory dir(prefix);
    if (!partial_names_fit(prefix, dir, pid))
        return status::USAGE;
    report_file_size_limit();
    unfinished::catch_signals();

    const format what{o.stamp, o.stamp ? fill::new_set_identity() : 0};
    if (acks.on() &&
        !acks.append({journal::record::kind::run_new, what.set, 0, stamp::FIRST_GENERATION, o.blocks}))
        return status::STOPPED;
    if (!make_set(prefix, o.blocks, what, o.streams, pid, dir, acks))
        return status::STOPPED;
    if (!sync_names(dir))
        return status::STOPPED;
    shown.erase();
    return status::OK;
}
