#include "read_ahead.hpp"

#include "member.hpp"
#include "pattern.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audit {
namespace {

// The audit's own read size. The buffers are never looked at; their pages
// are touched only by the readers that run, so memory grows with the
// streams asked for, not with the bound.
constexpr std::size_t READ_SIZE = 256 * 1024;
alignas(4096) char buffers[MAX_STREAMS - 1][READ_SIZE];

// Reads the file in the audit's own reads, from its start, while it is
// ahead of the walk; the first read that fails or ends before the size is
// where the reader stops, and what it hands over.
template <typename Ahead> failed_read read_through(int fd, char* buffer, Ahead&& still_ahead)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    for (off_t at = 0; at < st.st_size && still_ahead();) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(READ_SIZE, st.st_size - at));
        const ssize_t rc = member::pread(fd, buffer, want, at);
        if (rc < 0)
            return {at, errno};
        if (static_cast<std::size_t>(rc) < want)
            return {at, 0};
        at += rc;
    }
    return {};
}

} // namespace

read_ahead::read_ahead(const char* prefix, int count, int streams)
    : prefix_(prefix), count_(count), streams_(std::min(streams, MAX_STREAMS))
{
}

// A reader that could not be started leaves fewer streams, not a failed
// audit.
void read_ahead::start()
{
    asked_to_start_ = true;
    for (int r = 0; r < streams_ - 1; ++r) {
        if (::pthread_create(&readers_[started_], nullptr, reader, this) != 0)
            break;
        ++started_;
    }
}

// A reader still in a read finishes that read first. A walk stopped short
// leaves descriptors opened ahead that it never took.
read_ahead::~read_ahead()
{
    if (started_ == 0)
        return;
    ::pthread_mutex_lock(&lock_);
    done_ = true;
    ::pthread_cond_broadcast(&moved_);
    ::pthread_mutex_unlock(&lock_);
    for (int r = 0; r < started_; ++r)
        ::pthread_join(readers_[r], nullptr);
    for (ahead_file& s : slots_)
        if (s.index >= 0 && s.file.fd >= 0)
            ::close(s.file.fd);
}

int read_ahead::next_index()
{
    ::pthread_mutex_lock(&lock_);
    while (!done_ && !(next_ < count_ && next_ < reached_ + streams_))
        ::pthread_cond_wait(&moved_, &lock_);
    int index = -1;
    if (!done_) {
        index = next_++;
        slots_[index % streams_] = {index, false, false, {}, {}};
    }
    ::pthread_mutex_unlock(&lock_);
    return index;
}

void read_ahead::publish(int index, bool opened_here, const member::opened& file, const failed_read& failure)
{
    ::pthread_mutex_lock(&lock_);
    ahead_file& s = slots_[index % streams_];
    s.ready = true;
    s.opened_here = opened_here;
    s.file = file;
    s.failure = failure;
    ::pthread_cond_broadcast(&moved_);
    ::pthread_mutex_unlock(&lock_);
}

// The name is looked at before it is opened, so that a FIFO or a device of
// the set is opened only by the walk, when it comes to it, and never by a
// reader for a walk that stops before it: an open can wake a FIFO's
// writer, or rewind a tape.
void* read_ahead::reader(void* self)
{
    auto& ahead = *static_cast<read_ahead*>(self);
    ::pthread_mutex_lock(&ahead.lock_);
    char* buffer = buffers[ahead.taken_++];
    ::pthread_mutex_unlock(&ahead.lock_);
    char name[pattern::NAME_SIZE];
    for (int index; (index = ahead.next_index()) >= 0;) {
        (void)pattern::form_name(name, ahead.prefix_, index);
        member::opened file;
        failed_read failure;
        bool opened_here = false;
        struct stat st {};
        if (::stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
            file = member::open(name, O_RDONLY);
            opened_here = !(file.fd < 0 && member::out_of_resources(file.err));
            if (file.fd >= 0 && file.type == member::kind::regular)
                failure = read_through(file.fd, buffer, [&] { return ahead.ahead_of_walk(index); });
        }
        if (!opened_here)
            file = {};
        ahead.publish(index, opened_here, file, failure);
    }
    return nullptr;
}

bool read_ahead::ahead_of_walk(int index)
{
    ::pthread_mutex_lock(&lock_);
    const bool ahead = !done_ && index > reached_;
    ::pthread_mutex_unlock(&lock_);
    return ahead;
}

member::opened read_ahead::open(int index, const char* name, bool may_start)
{
    handed_failure_ = {};
    if (!asked_to_start_ && streams_ > 1 && index > 0 && may_start) {
        reached_ = index;
        next_ = index + 1;
        start();
    }
    if (started_ == 0)
        return member::open(name, O_RDONLY);
    ::pthread_mutex_lock(&lock_);
    reached_ = index;
    next_ = std::max(next_, index + 1);
    ::pthread_cond_broadcast(&moved_);
    ahead_file& s = slots_[index % streams_];
    bool handed = false;
    member::opened file;
    if (s.index == index) {
        while (!s.ready)
            ::pthread_cond_wait(&moved_, &lock_);
        handed = s.opened_here;
        file = s.file;
        if (handed)
            handed_failure_ = s.failure;
        s.index = -1;
    }
    ::pthread_mutex_unlock(&lock_);
    return handed ? file : member::open(name, O_RDONLY);
}

} // namespace audit
