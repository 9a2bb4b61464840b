#include "ack_journal.hpp"

#include "leftover.hpp"
#include "program.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fill {
namespace {

// The journal's own name is new only when the file is: its directory is
// made durable then, or the cut could take the whole journal back.
bool sync_parent(const char* path)
{
    char dir[pattern::NAME_SIZE];
    const char* base = nullptr;
    if (!leftover::directory_of(dir, path, base))
        return false;
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// How much of the journal's tail of got bytes, the last of a file of size
// bytes, holds whole lines: all of it, or up to the start of its last line
// when that has no newline or is no record (the header, the file's first
// line, always stays). -1 when the last line is longer than the tail, and
// so than any record.
ssize_t whole_part(const char* tail, std::size_t got, off_t size)
{
    constexpr std::size_t header = sizeof journal::HEADER;
    const bool ended = tail[got - 1] == '\n';
    const std::size_t scanned = ended ? got - 1 : got;
    const void* nl = ::memrchr(tail, '\n', scanned);
    const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - tail) + 1;
    if (nl == nullptr && static_cast<std::size_t>(size) > got)
        return -1;
    if (static_cast<std::size_t>(size) - got + start < header)
        return static_cast<ssize_t>(got); // the last line is the header
    journal::record r;
    if (ended && journal::parse(tail + start, got - 1 - start, r))
        return static_cast<ssize_t>(got);
    return static_cast<ssize_t>(start);
}

} // namespace

bool ack_journal::open(const char* path)
{
    path_ = path;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        diag(errno, "%s: open", path);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        diag(0, "%s: not a regular file: not used as a journal", path);
        ::close(fd);
        return false;
    }
    constexpr std::size_t header = sizeof journal::HEADER; // with its newline
    if (st.st_size == 0) {
        char line[header];
        std::memcpy(line, journal::HEADER, header - 1);
        line[header - 1] = '\n';
        if (::write(fd, line, header) != static_cast<ssize_t>(header) || ::fdatasync(fd) != 0 ||
            !sync_parent(path)) {
            diag(errno, "%s: write (the journal's header)", path);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    char tail[journal::LINE_SIZE];
    if (::pread(fd, tail, header, 0) != static_cast<ssize_t>(header) ||
        std::memcmp(tail, journal::HEADER, header - 1) != 0 || tail[header - 1] != '\n') {
        diag(0, "%s: not a journal of sweepkit (its first line is not \"%s\")", path, journal::HEADER);
        ::close(fd);
        return false;
    }
    // A record is acknowledged only once it ends in its newline, its hash
    // matches and it is on stable storage: what follows the last newline,
    // or a last line whose hash does not match, is a record a cut left
    // unfinished, and is cut away so that the next one starts a line.
    const off_t want = std::min<off_t>(st.st_size, static_cast<off_t>(sizeof tail));
    const ssize_t got = ::pread(fd, tail, static_cast<std::size_t>(want), st.st_size - want);
    if (got != want) {
        diag(errno, "%s: read", path);
        ::close(fd);
        return false;
    }
    const ssize_t whole = whole_part(tail, static_cast<std::size_t>(got), st.st_size);
    if (whole < 0) {
        diag(0, "%s: damaged: its last line is longer than any record", path);
        ::close(fd);
        return false;
    }
    if (const off_t keep = st.st_size - want + whole; keep != st.st_size) {
        if (::ftruncate(fd, keep) != 0 || ::fdatasync(fd) != 0) {
            diag(errno, "%s: ftruncate (the torn last line)", path);
            ::close(fd);
            return false;
        }
        diag(0, "%s: torn last line removed: a record a cut left unfinished acknowledges nothing", path);
    }
    fd_ = fd;
    return true;
}

bool ack_journal::append(const journal::record& r)
{
    char line[journal::LINE_SIZE];
    const std::size_t n = journal::form(line, r);
    if (::write(fd_, line, n) != static_cast<ssize_t>(n)) {
        diag(errno, "%s: write", path_);
        return false;
    }
    if (::fdatasync(fd_) != 0) {
        diag(errno, "%s: fdatasync (the record may not be on stable storage)", path_);
        return false;
    }
    return true;
}

namespace {

void remove_one(const char* path, int, pid_t pid, void* failed)
{
    // A run still writing here keeps its file; after a power cut no PID
    // of before it is alive.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM))
        return;
    if (::unlink(path) == 0) {
        diag(0, "%s: removed: the temporary file of a sweepfill that did not finish", path);
        return;
    }
    diag(errno, "%s: unlink (the temporary file of a sweepfill that did not finish)", path);
    *static_cast<bool*>(failed) = true;
}

} // namespace

bool remove_leftovers(const char* prefix)
{
    bool failed = false;
    // A directory that cannot be read (not there, not a directory, no
    // right to list it) is left to the create or the open, which tells why
    // the run cannot go on in the words of the file it was to make.
    (void)leftover::each(prefix, pattern::SET_SIZE, remove_one, &failed);
    return !failed;
}

} // namespace fill
