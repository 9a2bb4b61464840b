// sweepfill: makes a patterned or stamped file set, each of its files
// created anew and on stable storage before it takes its name, and the names
// on stable storage before it reports success; or rewrites a stamped set in
// place at a new generation.
#include "ack_journal.hpp"
#include "count.hpp"
#include "makers.hpp"
#include "options.hpp"
#include "pattern.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "stamped.hpp"
#include "unfinished.hpp"

#include <algorithm>
#include <atomic>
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

// What a new file holds: the pattern, or the stamps of its set at the first
// generation.
struct format {
    bool stamped = false;
    std::uint64_t set = 0;
};

// What every file of the run is made of; set before any file is begun.
struct making {
    const char* prefix = "";
    std::int64_t blocks = 0;
    format what;
    pid_t pid = 0;
    // Whether a name is looked up before its file is made, so that a taken
    // name stops the run before a file is written for it. Files made by
    // threads are not: on a file system whose every lookup waits on a
    // metadata server (CephFS), the lookup was a quarter of the requests a
    // file made, and the naming, which never replaces a name, tells a taken
    // name all the same, once the file is written. The first file is always
    // looked up, and made alone, so that a run over a set already there
    // writes nothing.
    bool look_first = true;
} run;

// A file of the set on its way: made under its temporary name, then
// named. Why it could not be made is kept for the main thread to tell,
// once it comes to the file in index order: a thread that made it prints
// nothing, so that a run stopped by the first failure tells that one.
struct in_flight {
    char name[pattern::NAME_SIZE];
    char temp[unfinished::NAME_SIZE];
    int index = 0;
    int err = 0;
    char why[3 * unfinished::NAME_SIZE];
};

// Constant-initialised at namespace scope: a static in a function would be
// guarded, and bring in the C++ library for it.
in_flight window[unfinished::MAX_FILES];

// Keeps why the file could not be made; false, for the caller to return.
[[gnu::format(printf, 3, 4)]] bool failed(in_flight& f, int err, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(f.why, sizeof f.why, format, args);
    va_end(args);
    f.err = err;
    return false;
}

// How a file takes a name here without ever replacing one: rename with
// RENAME_NOREPLACE in one step where the file system has it (NFS, Lustre and
// CephFS refuse the flag), else link and unlink (vfat and some FUSE file
// systems have no links). The set is one directory, so what failed once as
// unsupported is not tried again, by any thread.
std::atomic<int> rename_refused{0}; // errno of an unsupported rename, 0 while it works

// Gives the finished file of the slot its set name; on failure the
// temporary file is removed and the reason kept.
bool give_name(in_flight& f, int slot)
{
    if (rename_refused.load() == 0) {
        int err = 0;
        {
            unfinished::signals_held held;
            if (::renameat2(AT_FDCWD, f.temp, AT_FDCWD, f.name, RENAME_NOREPLACE) == 0) {
                unfinished::named(slot);
                return true;
            }
            err = errno;
        }
        if (!rename_unsupported(err)) {
            unfinished::remove(slot);
            if (err == EEXIST)
                return failed(f, err, "%s: create", f.name);
            return failed(f, err, "%s: rename (temporary file removed)", f.name);
        }
        rename_refused.store(err);
    }
    int err = 0;
    {
        unfinished::signals_held held;
        if (::link(f.temp, f.name) == 0) {
            int unlink_err = ::unlink(f.temp) == 0 ? 0 : errno;
            unfinished::named(slot);
            if (unlink_err == 0)
                return true;
            return failed(f, unlink_err, "%s: unlink (%s is whole and kept)", f.temp, f.name);
        }
        err = errno;
    }
    unfinished::remove(slot);
    if (err == EEXIST)
        return failed(f, err, "%s: create", f.name);
    if (link_unsupported(err))
        return failed(f, 0, "%s: name without replacing (temporary file removed): rename: %s; link: %s", f.name,
                      std::strerror(rename_refused.load()), std::strerror(err));
    return failed(f, err, "%s: link (temporary file removed)", f.name);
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
void give_up(int fd, int slot)
{
    if (fd >= 0)
        ::close(fd);
    unfinished::remove(slot);
}

bool write_blocks(int fd, const making& m, int index, int slot, std::int64_t& failed_at)
{
    if (m.what.stamped)
        return fill::write_stamped(fd, m.blocks, m.what.set, static_cast<std::uint32_t>(index),
                                   stamp::FIRST_GENERATION, failed_at, slot);
    return fill::write_blocks(
        fd, m.blocks, failed_at, [](pattern::block into, std::int64_t k, const void*) { pattern::fill(into, k); },
        nullptr, slot);
}

// Creates the file of index under its temporary name, writes it, makes it
// durable, closes it and gives it its name; by the main thread, or by one
// of the makers' threads with --streams. A run that is stopping names no
// more files: one made meanwhile goes, and why is never told, since the
// file that stopped the run is.
bool make_file(int index, int slot)
{
    in_flight& f = window[slot];
    (void)pattern::form_name(f.name, run.prefix, index);
    f.index = index;
    if (int err = run.look_first || index == 0 ? name_taken(f.name) : 0; err != 0)
        return failed(f, err, "%s: create", f.name);
    if (!unfinished::form_name(f.temp, f.name, run.pid))
        return failed(f, ENAMETOOLONG, "%s: create", f.name);
    const int fd = unfinished::create(f.temp, slot);
    if (fd < 0)
        return failed(f, errno, "%s: create", f.temp);
    std::int64_t failed_at = 0;
    if (!write_blocks(fd, run, index, slot, failed_at)) {
        const int err = errno;
        give_up(fd, slot);
        return failed(f, err, "%s: block %" PRId64 ": write (incomplete file removed)", f.name, failed_at);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        give_up(fd, slot);
        return failed(f, err, "%s: fsync (incomplete file removed)", f.name);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        give_up(-1, slot);
        return failed(f, err, "%s: close (incomplete file removed)", f.name);
    }
    if (!makers::going_on(index)) {
        give_up(-1, slot);
        return failed(f, 0, "%s: not named: the run stopped (temporary file removed)", f.name);
    }
    return give_name(f, slot);
}

// With a journal, the file is acknowledged only once its name is durable
// too: the directory is made durable after each name, not once at the end.
// The files are taken in index order, so the acknowledgments are too.
bool acknowledge(const in_flight& f, set_directory& dir, fill::ack_journal& acks)
{
    if (!open_directory(dir))
        return false;
    if (!acks.on())
        return true;
    return sync_names(dir) && acks.append({journal::record::kind::ack, run.what.set,
                                           static_cast<std::uint32_t>(f.index), stamp::FIRST_GENERATION,
                                           run.blocks});
}

// The makers' threads for the files after the first: how many started, 0
// when none could be, and the files are made in turn.
int start_makers(int streams)
{
    if (streams == 1)
        return 0;
    run.look_first = false; // read by the threads: set before they start
    const int started = makers::start(streams, streams, 1, pattern::SET_SIZE, make_file);
    if (started == 0)
        run.look_first = true;
    return started;
}

// Makes the set with `streams` files in flight: after the first file, made
// alone, the makers' threads make and name up to `streams` files at once,
// each once it is durable, while the main thread takes them in index
// order, tells the first that failed and acknowledges the others. One
// stream makes one file after another on the main thread, as it always
// did. A run that stops lets the files in flight be finished or removed
// first, so that none is left unfinished.
bool make_set(int streams, set_directory& dir, fill::ack_journal& acks)
{
    int makers_running = 0;
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        const int slot = index % streams;
        if (index == 1)
            makers_running = start_makers(streams);
        const bool made = makers_running > 0 ? makers::wait(index) : make_file(index, slot);
        if (!made)
            report(window[slot].err, "%s", window[slot].why);
        if (!made || !acknowledge(window[slot], dir, acks)) {
            if (makers_running > 0)
                (void)makers::stop();
            return false;
        }
        if (makers_running > 0)
            makers::taken(index);
        fill::show_progress(shown, index + 1, run.blocks);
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

    run = {prefix, o.blocks, {o.stamp, o.stamp ? fill::new_set_identity() : 0}, pid};
    if (acks.on() &&
        !acks.append({journal::record::kind::run_new, run.what.set, 0, stamp::FIRST_GENERATION, o.blocks}))
        return status::STOPPED;
    if (!make_set(streams_within_open_files(o.streams), dir, acks))
        return status::STOPPED;
    if (!sync_names(dir))
        return status::STOPPED;
    shown.erase();
    return status::OK;
}
