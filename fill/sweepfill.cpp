// sweepfill: makes a patterned file set, each of its files created anew and
// on stable storage before it takes its name, and the names on stable
// storage before it reports success.
#include "count.hpp"
#include "pattern.hpp"
#include "program.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;

// Large writes keep the system calls far below the cost of the data.
constexpr std::size_t CHUNK_BLOCKS = 256;

// A file is written as NAME.PID.partial and takes its set name NAME only
// once it is whole and on stable storage. Set names end in a digit, so no
// set of any prefix has such a name, and a verifier never opens one. The
// buffer holds the temporary name of every set name that fits its own.
constexpr char PARTIAL_SUFFIX[] = ".partial";
constexpr std::size_t PARTIAL_SIZE =
    pattern::NAME_SIZE + sizeof ".2147483647" - 1 + sizeof PARTIAL_SUFFIX - 1;

// One self-overwriting line on a terminal, kept when the run ends: the
// files made and how fast.
pattern::progress shown(pattern::progress::ending::kept);

void show_progress(int done, std::int64_t blocks)
{
    if (!shown.shown())
        return;
    double bytes = static_cast<double>(done) * static_cast<double>(blocks) * BLOCK_SIZE;
    double elapsed = std::max(shown.seconds(), 1e-9);
    shown.show("%d/%d files, %.1f MiB/s", done, pattern::SET_SIZE, bytes / elapsed / (1024 * 1024));
}

// diag(), on a line of its own below the progress line. The longest message
// holds two names of at most PARTIAL_SIZE bytes.
[[gnu::format(printf, 2, 3)]] void report(int err, const char* format, ...)
{
    char message[3 * PARTIAL_SIZE];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    shown.erase();
    diag(err, "%s", message);
}

// The kit's programs otherwise keep no signal handlers: a verifier or a
// corrupter stopped by a signal leaves nothing that passes for what it is
// not. sweepfill makes the set's names, and a dropped ssh session (SIGHUP),
// ^C or a kill would leave the file being written, whole blocks of it, to be
// passed by both verifiers as a shorter patterned file. So it is written
// under a temporary name, and these signals remove it on the way out.
constexpr int CAUGHT[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
sigset_t caught;

// The temporary name of the file being written, empty when there is none.
// Only ever changed with the caught signals blocked, so that the handler
// never sees half a name, nor one whose file is not this run's.
char unfinished[PARTIAL_SIZE];

void remove_unfinished_and_die(int sig)
{
    // Only async-signal-safe calls from here on.
    if (unfinished[0] != '\0')
        ::unlink(unfinished);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(sig, &default_action, nullptr);
    // Blocked while this handler runs, so it stays pending until unblocked,
    // and then ends the process with the signal's usual status.
    ::raise(sig);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

// A signal ignored when the run began stays ignored: nohup and a shell's
// background jobs rely on it.
void catch_signals()
{
    sigemptyset(&caught);
    for (int sig : CAUGHT)
        sigaddset(&caught, sig);
    struct sigaction action {};
    action.sa_handler = remove_unfinished_and_die;
    action.sa_mask = caught;
    for (int sig : CAUGHT) {
        struct sigaction was {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

// Holds the caught signals back for the life of the object.
class signals_held {
  public:
    signals_held() { ::sigprocmask(SIG_BLOCK, &caught, &saved_); }
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t saved_{};
};

// Creates the temporary file; the name is the handler's only while the
// file it names is this run's. errno is kept on failure.
int create_unfinished(const char* temp)
{
    signals_held held;
    std::memcpy(unfinished, temp, std::strlen(temp) + 1);
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        unfinished[0] = '\0';
        errno = err;
    }
    return fd;
}

void remove_unfinished()
{
    signals_held held;
    ::unlink(unfinished);
    unfinished[0] = '\0';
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

bool form_partial(std::span<char, PARTIAL_SIZE> temp, const char* name, pid_t pid)
{
    int n = std::snprintf(temp.data(), temp.size(), "%s.%ld%s", name, static_cast<long>(pid), PARTIAL_SUFFIX);
    return n > 0 && static_cast<std::size_t>(n) < temp.size();
}

// The temporary names are longer than the set's own; a directory that
// would refuse them is told before anything is made, as prefix_fits tells
// a prefix too long for the set's names.
bool partial_names_fit(const char* prefix, const set_directory& dir, pid_t pid)
{
    char name[pattern::NAME_SIZE];
    char temp[PARTIAL_SIZE];
    if (!pattern::form_name(name, prefix, pattern::SET_SIZE - 1) || !form_partial(temp, name, pid))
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

// Writes all of data; on failure done says how much of it went through.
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

// Writes blocks 0 to blocks - 1; false with errno set, and the block the
// write failed in in failed_at.
bool write_pattern(int fd, std::int64_t blocks, std::int64_t& failed_at)
{
    alignas(64) static pattern::word chunk[CHUNK_BLOCKS * BLOCK_WORDS];
    for (std::int64_t first = 0; first < blocks; first += CHUNK_BLOCKS) {
        std::int64_t n = std::min<std::int64_t>(CHUNK_BLOCKS, blocks - first);
        for (std::int64_t b = 0; b < n; ++b)
            pattern::fill(pattern::block(chunk + b * BLOCK_WORDS, BLOCK_WORDS), first + b);
        std::size_t done = 0;
        if (!write_all(fd, reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n) * BLOCK_SIZE,
                       done)) {
            failed_at = first + static_cast<std::int64_t>(done / BLOCK_SIZE);
            return false;
        }
    }
    return true;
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

// Gives the finished file at temp its set name; on failure the temporary
// file is removed and the reason told.
bool give_name(const char* temp, const char* name, namer& how)
{
    if (how.rename_refused == 0) {
        int err = 0;
        {
            signals_held held;
            if (::renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
                unfinished[0] = '\0';
                return true;
            }
            err = errno;
        }
        if (!rename_unsupported(err)) {
            remove_unfinished();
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
        signals_held held;
        if (::link(temp, name) == 0) {
            int unlink_err = ::unlink(temp) == 0 ? 0 : errno;
            unfinished[0] = '\0';
            if (unlink_err == 0)
                return true;
            report(unlink_err, "%s: unlink (%s is whole and kept)", temp, name);
            return false;
        }
        err = errno;
    }
    remove_unfinished();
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
bool give_up(int fd)
{
    if (fd >= 0)
        ::close(fd);
    remove_unfinished();
    return false;
}

bool make_file(const char* name, std::int64_t blocks, pid_t pid, set_directory& dir, namer& how)
{
    if (int err = name_taken(name); err != 0) {
        report(err, "%s: create", name);
        return false;
    }
    char temp[PARTIAL_SIZE];
    if (!form_partial(temp, name, pid)) {
        report(ENAMETOOLONG, "%s: create", name);
        return false;
    }
    int fd = create_unfinished(temp);
    if (fd < 0) {
        report(errno, "%s: create", temp);
        return false;
    }
    std::int64_t failed_at = 0;
    if (!write_pattern(fd, blocks, failed_at)) {
        report(errno, "%s: block %" PRId64 ": write (incomplete file removed)", name, failed_at);
        return give_up(fd);
    }
    if (::fsync(fd) != 0) {
        report(errno, "%s: fsync (incomplete file removed)", name);
        return give_up(fd);
    }
    if (::close(fd) != 0) {
        report(errno, "%s: close (incomplete file removed)", name);
        return give_up(-1);
    }
    return give_name(temp, name, how) && open_directory(dir);
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 3)
        usage("sweepfill <prefix> <blocks>");
    const char* prefix = argv[1];
    std::optional<std::int64_t> blocks = pattern::parse_count(argv[2], pattern::MAX_BLOCKS);
    if (!blocks)
        usage("sweepfill <prefix> <blocks>");
    if (!prefix_fits(prefix))
        return status::USAGE;
    pid_t pid = ::getpid();
    set_directory dir(prefix);
    if (!partial_names_fit(prefix, dir, pid))
        return status::USAGE;
    report_file_size_limit();
    catch_signals();

    namer how;
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, prefix, index);
        if (!make_file(filename, *blocks, pid, dir, how))
            return status::STOPPED;
        show_progress(index + 1, *blocks);
    }
    if (!sync_names(dir))
        return status::STOPPED;
    shown.erase();
    return status::OK;
}
