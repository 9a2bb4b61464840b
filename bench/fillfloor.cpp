// fillfloor: the least sweepfill can do with the same system calls. For each
// name of a set: look whether it is free, create NAME.partial, write BLOCKS
// blocks in writes of 1 MiB from a buffer filled once, fsync, close, give it
// its name with renameat2(RENAME_NOREPLACE); then fsync the directory. It
// computes no block, so what sweepfill spends on making its blocks (the
// pattern, or a stamped set's headers and fill) is what it costs beyond
// this.
#include "pattern.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3 || !pattern::set_names_fit(argv[1])) {
        std::fputs("usage: fillfloor <prefix> <blocks>\n", stderr);
        return 1;
    }
    constexpr std::size_t CHUNK = 1 << 20;
    const long long blocks = std::strtoll(argv[2], nullptr, 10);
    const long long bytes = blocks * static_cast<long long>(pattern::BLOCK_SIZE);
    alignas(64) static char buffer[CHUNK];
    std::memset(buffer, 0x5a, sizeof buffer);
    char name[pattern::NAME_SIZE];
    char temp[pattern::NAME_SIZE + 16];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(name, argv[1], index);
        std::snprintf(temp, sizeof temp, "%s.partial", name);
        struct stat st {};
        if (::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return 2;
        const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return 2;
        for (long long done = 0; done < bytes;) {
            const auto n = static_cast<std::size_t>(bytes - done < static_cast<long long>(CHUNK) ? bytes - done : CHUNK);
            const ssize_t rc = ::write(fd, buffer, n);
            if (rc <= 0)
                return 2;
            done += rc;
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0 ||
            ::renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_NOREPLACE) != 0)
            return 2;
    }
    const char* slash = std::strrchr(argv[1], '/');
    std::string_view dir = slash != nullptr ? std::string_view(argv[1], static_cast<std::size_t>(slash - argv[1]) + 1) : ".";
    char path[pattern::NAME_SIZE];
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(dir.size()), dir.data());
    const int d = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return d >= 0 && ::fsync(d) == 0 ? 0 : 2;
}
