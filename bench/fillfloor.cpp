// fillfloor: the least sweepfill can do with the same system calls. For each
// name of a set: look whether it is free, create NAME.partial, write BLOCKS
// blocks in writes of 1 MiB from a buffer filled once, fsync, close, give it
// its name with renameat2(RENAME_NOREPLACE), or with link and unlink where
// the file system refuses the flag (CephFS, NFS); then fsync the directory.
// It computes no block, so what sweepfill spends on making its blocks (the
// pattern, or a stamped set's headers and fill) is what it costs beyond
// this.
//
// With --threads N, as sweepfill --streams N: N threads each make whole
// files, taking the next index in turn, with no look at the name first; the
// floor of the requests sweepfill must make on storage where each waits.
#include "pattern.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t CHUNK = 1 << 20;
constexpr int MAX_THREADS = 64;
alignas(64) char buffer[CHUNK];
const char* prefix = "";
long long bytes = 0;
bool look_first = true;
std::atomic<int> next{0};
std::atomic<bool> failed{false};
std::atomic<bool> no_rename{false};

bool give_name(const char* temp, const char* name)
{
    if (!no_rename.load()) {
        if (::renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL)
            return false;
        no_rename.store(true);
    }
    return ::link(temp, name) == 0 && ::unlink(temp) == 0;
}

bool make(int index)
{
    char name[pattern::NAME_SIZE];
    char temp[pattern::NAME_SIZE + 16];
    (void)pattern::form_name(name, prefix, index);
    std::snprintf(temp, sizeof temp, "%s.partial", name);
    struct stat st {};
    if (look_first && ::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    for (long long done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(bytes - done < static_cast<long long>(CHUNK) ? bytes - done : CHUNK);
        const ssize_t rc = ::write(fd, buffer, n);
        if (rc <= 0)
            return false;
        done += rc;
    }
    return ::fsync(fd) == 0 && ::close(fd) == 0 && give_name(temp, name);
}

void* make_files(void*)
{
    for (int index; !failed.load() && (index = next.fetch_add(1)) < pattern::SET_SIZE;)
        if (!make(index))
            failed.store(true);
    return nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    int threads = 1;
    if (argc == 5 && std::strcmp(argv[1], "--threads") == 0) {
        threads = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 3 || !pattern::set_names_fit(argv[1]) || threads < 1 || threads > MAX_THREADS) {
        std::fputs("usage: fillfloor [--threads N] <prefix> <blocks>\n", stderr);
        return 1;
    }
    prefix = argv[1];
    bytes = std::strtoll(argv[2], nullptr, 10) * static_cast<long long>(pattern::BLOCK_SIZE);
    std::memset(buffer, 0x5a, sizeof buffer);
    if (threads == 1) {
        (void)make_files(nullptr);
    } else {
        look_first = false;
        pthread_t made[MAX_THREADS];
        for (int t = 0; t < threads; ++t)
            if (::pthread_create(&made[t], nullptr, make_files, nullptr) != 0)
                return 2;
        for (int t = 0; t < threads; ++t)
            ::pthread_join(made[t], nullptr);
    }
    if (failed.load())
        return 2;
    const char* slash = std::strrchr(prefix, '/');
    std::string_view dir = slash != nullptr ? std::string_view(prefix, static_cast<std::size_t>(slash - prefix) + 1) : ".";
    char path[pattern::NAME_SIZE];
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(dir.size()), dir.data());
    const int d = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return d >= 0 && ::fsync(d) == 0 ? 0 : 2;
}
