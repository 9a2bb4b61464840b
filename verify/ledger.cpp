#include "ledger.hpp"

#include "journal.hpp"
#include "program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace audit {
namespace {

// The journal whole: a few thousand lines for every run, read once before
// the set is.
bool slurp(const char* path, std::string& text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "%s: open", path);
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            diag(errno, "%s: read", path);
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

} // namespace

bool ledger::load(const char* path)
{
    std::string text;
    if (!slurp(path, text))
        return false;
    const std::size_t header = std::strlen(journal::HEADER);
    if (text.compare(0, header + 1, std::string(journal::HEADER) + "\n") != 0) {
        diag(0, "%s: not a journal of sweepkit (its first line is not \"%s\")", path, journal::HEADER);
        return false;
    }
    path_ = path;
    // Records first, each kept with the set it names; only the last run's
    // set is the one audited, so the set is known once all are read.
    std::vector<journal::record> records;
    long line = 1;
    for (std::size_t at = header + 1; at < text.size(); ++line) {
        const std::size_t nl = text.find('\n', at);
        const bool last = nl == std::string::npos || nl + 1 == text.size();
        const std::size_t n = (nl == std::string::npos ? text.size() : nl) - at;
        journal::record r;
        if (journal::parse(text.data() + at, n, r) && nl != std::string::npos) {
            records.push_back(r);
        } else if (last) {
            torn_tail_ = true;
            diag(0, "%s: line %ld: torn last line, accepted: a record a cut left unfinished acknowledges nothing",
                 path, line + 1);
        } else {
            ++damaged_;
            diag(0, "%s: line %ld: not a record of the journal; left out", path, line + 1);
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->what != journal::record::kind::ack) {
            set_ = it->set;
            break;
        }
    for (const journal::record& r : records) {
        if (r.set != set_)
            continue;
        if (r.what == journal::record::kind::ack) {
            if (r.file < static_cast<std::uint32_t>(pattern::SET_SIZE))
                files_[r.file] = {r.generation, r.blocks, runs_.size()};
            continue;
        }
        made_ = made_ || r.what == journal::record::kind::run_new;
        runs_.push_back({r.generation});
    }
    return true;
}

bool ledger::allowed(int file, std::uint32_t g) const
{
    const struct file& f = files_[file];
    if (g == f.generation)
        return true;
    for (std::size_t r = f.runs_before; r < runs_.size(); ++r)
        if (runs_[r].generation == g)
            return true;
    // A set the journal first saw in a rewrite: what a file held before it
    // was never recorded.
    return f.generation == 0 && !made_ && g < newest();
}

} // namespace audit
