/*
 * Finds a set's temporary files by reading the directory of its prefix and matching the entry
 * names. each splits the prefix with directory_of and tries parse on the entries, which has number
 * read the index and the PID; matches go to the callback in directory order, so some may have been
 * seen before an error is returned.
 */
#include "leftover.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

namespace leftover {
namespace {

// Decimal digits at p, at most `most` of them, no leading zero but a lone
// "0"; where they end in end.
bool number(const char* p, long long most, long long& value, const char*& end)
{
    value = 0;
    end = p;
    while (*end >= '0' && *end <= '9') {
        value = value * 10 + (*end - '0');
        // Tested after each digit, so value never gets past 10 * most + 9 and a long run of digits
        // cannot overflow.
        if (value > most)
            return false;
        ++end;
    }
    return end != p && (p[0] != '0' || end == p + 1);
}

} // namespace

bool parse(const char* entry, const char* base, int files, int& index, pid_t& pid)
{
    const std::size_t n = std::strlen(base);
    if (std::strncmp(entry, base, n) != 0)
        return false;
    long long i = 0;
    long long p = 0;
    const char* at = entry + n;
    // With base "set" and 20 files, "set12.4711.partial" gives index 12 and PID 4711;
    // "set012.4711.partial" and "set20.4711.partial" are refused.
    if (!number(at, files - 1, i, at) || *at != '.' || !number(at + 1, 1LL << 31, p, at))
        return false;
    if (std::strcmp(at, SUFFIX) != 0)
        return false;
    index = static_cast<int>(i);
    pid = static_cast<pid_t>(p);
    return true;
}

bool directory_of(std::span<char, pattern::NAME_SIZE> dir, const char* path, const char*& base)
{
    base = path;
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir.data(), ".");
        return true;
    }
    const auto n = static_cast<std::size_t>(slash - path) + 1;
    if (n >= dir.size())
        return false;
    std::memcpy(dir.data(), path, n);
    dir[n] = '\0';
    base = slash + 1;
    return true;
}

int each(const char* prefix, int files, visit seen, void* context)
{
    char dir[pattern::NAME_SIZE];
    const char* base = prefix;
    if (!directory_of(dir, prefix, base))
        return ENAMETOOLONG;
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return errno;
    char path[2 * pattern::NAME_SIZE];
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        int index = 0;
        pid_t pid = 0;
        if (parse(e->d_name, base, files, index, pid)) {
            // base equals prefix only when prefix has no slash; the "." opened then is left out of
            // the path.
            std::snprintf(path, sizeof path, "%s%s", base == prefix ? "" : dir, e->d_name);
            seen(path, index, pid, context);
        }
        // A null from readdir means the end or an error, told apart by errno alone, which seen may
        // have changed.
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    return err;
}

} // namespace leftover
