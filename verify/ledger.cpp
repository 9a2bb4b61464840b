#include "ledger.hpp"

#include "journal.hpp"
#include "member.hpp"
#include "program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace audit {

// Reads the journal a buffer at a time, a line at a time: a line longer
// than any record is damaged, and left out whole.
template <typename F> bool ledger::each_record(int fd, bool told, F&& f)
{
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        diag(errno, "%s: seek", path_);
        return false;
    }
    static char chunk[65536];
    static char line[journal::LINE_SIZE];
    std::size_t used = 0;
    bool overlong = false;
    long number = 0;
    // A line that is no record is damaged, or torn when it is the last:
    // which, the next line tells.
    long unread = 0;
    auto tell = [&](bool last) {
        if (unread == 0 || !told)
            return;
        if (last) {
            torn_tail_ = true;
            diag(0, "%s: line %ld: torn last line, accepted: a record a cut left unfinished acknowledges nothing",
                 path_, unread);
        } else {
            ++damaged_;
            diag(0, "%s: line %ld: not a record of the journal; left out", path_, unread);
        }
        unread = 0;
    };
    auto end_line = [&](bool whole) {
        ++number;
        tell(false);
        journal::record r;
        if (number == 1) {
            // The header, checked by load.
        } else if (!overlong && whole && journal::parse(line, used, r)) {
            f(r);
        } else {
            unread = number;
        }
        used = 0;
        overlong = false;
    };
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            diag(errno, "%s: read", path_);
            return false;
        }
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                end_line(true);
            } else if (used < sizeof line) {
                line[used++] = chunk[i];
            } else {
                overlong = true;
            }
        }
    }
    if (used > 0 || overlong)
        end_line(false);
    tell(true);
    return true;
}

bool ledger::add_run(std::uint32_t generation)
{
    if (runs_ == run_room_) {
        const std::size_t room = run_room_ == 0 ? 64 : run_room_ * 2;
        auto* grown = static_cast<std::uint32_t*>(std::realloc(run_generations_, room * sizeof(std::uint32_t)));
        if (grown == nullptr)
            return false;
        run_generations_ = grown;
        run_room_ = room;
    }
    run_generations_[runs_++] = generation;
    return true;
}

namespace {

// The journal is read twice; one that cannot be read again from its start
// (a pipe, as of <(ssh node01 cat journal)) is read once, into memory of
// the process's own, and read from there. The descriptor to read, or -1
// with the reason told.
int readable_twice(int fd, const char* path)
{
    if (::lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE)
        return fd;
    const int copy = ::memfd_create("sweepaudit-journal", MFD_CLOEXEC);
    const char* failed = copy < 0 ? "memfd_create (to read the journal from a pipe)" : nullptr;
    static char chunk[65536];
    for (ssize_t got; failed == nullptr && (got = member::read(fd, chunk, sizeof chunk)) != 0;)
        if (got < 0)
            failed = "read";
        else if (::write(copy, chunk, static_cast<std::size_t>(got)) != got) // memory: whole, or none
            failed = "write (to read the journal from a pipe)";
    const int err = errno;
    ::close(fd);
    if (failed == nullptr)
        return copy;
    diag(err, "%s: %s", path, failed);
    if (copy >= 0)
        ::close(copy);
    return -1;
}

} // namespace

bool ledger::load(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "%s: open", path);
        return false;
    }
    if ((fd = readable_twice(fd, path)) < 0)
        return false;
    const std::size_t header = std::strlen(journal::HEADER);
    char head[sizeof journal::HEADER] = {};
    ssize_t got = 0;
    while (got >= 0 && static_cast<std::size_t>(got) < header + 1) {
        const ssize_t n = ::pread(fd, head + got, header + 1 - static_cast<std::size_t>(got), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    if (static_cast<std::size_t>(got) != header + 1 || std::memcmp(head, journal::HEADER, header) != 0 ||
        head[header] != '\n') {
        diag(0, "%s: not a journal of sweepkit (its first line is not \"%s\")", path, journal::HEADER);
        ::close(fd);
        return false;
    }
    path_ = path;
    // Only the last run's set is the one audited, so the journal is gone
    // through twice: for that set, then for its records.
    bool ok = each_record(fd, false, [this](const journal::record& r) {
        if (r.what != journal::record::kind::ack)
            set_ = r.set;
    });
    bool room = true;
    ok = ok && each_record(fd, true, [this, &room](const journal::record& r) {
        if (r.set != set_)
            return;
        if (r.what == journal::record::kind::ack) {
            if (r.file < static_cast<std::uint32_t>(pattern::SET_SIZE))
                files_[r.file] = {r.generation, r.blocks, runs_};
            return;
        }
        made_ = made_ || r.what == journal::record::kind::run_new;
        room = room && add_run(r.generation);
    });
    ::close(fd);
    if (ok && !room) {
        diag(ENOMEM, "%s: the runs of the journal", path);
        ok = false;
    }
    return ok;
}

bool ledger::allowed(int file, std::uint32_t g) const
{
    const struct file& f = files_[file];
    if (g == f.generation)
        return true;
    for (std::size_t r = f.runs_before; r < runs_; ++r)
        if (run_generations_[r] == g)
            return true;
    // A set the journal first saw in a rewrite: what a file held before it
    // was never recorded.
    return f.generation == 0 && !made_ && g < newest();
}

} // namespace audit
