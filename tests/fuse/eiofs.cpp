// eiofs BACKING MOUNTPOINT [NAME:BLOCK ...]
//
// A read-only passthrough file system for the tests: it serves the real
// directory BACKING at MOUNTPOINT and fails with EIO every read of file NAME
// whose byte range touches 4096-byte block BLOCK. It goes through the page
// cache on purpose (no direct_io), as the kit's programs read: a failed
// readahead makes the kernel fetch the wanted pages one by one, so the error
// reaches the reader at the bad block itself and not before it.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t BLOCK_SIZE = 4096;

struct fault {
    std::string name; // path below BACKING, without the leading '/'
    std::int64_t block;
};

std::string backing;
std::vector<fault> faults;

std::string real_path(const char* path)
{
    return backing + path;
}

bool overlaps_fault(const char* path, off_t offset, std::size_t size)
{
    if (size == 0)
        return false;
    std::int64_t first = offset / BLOCK_SIZE;
    std::int64_t last = (offset + static_cast<off_t>(size) - 1) / BLOCK_SIZE;
    for (const auto& f : faults)
        if (f.name == path + 1 && f.block >= first && f.block <= last)
            return true;
    return false;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg)
{
    cfg->direct_io = 0;
    // Pages read before stay valid only while the file is open, so that every
    // run of a program meets the faults afresh.
    cfg->kernel_cache = 0;
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    return ::lstat(real_path(path).c_str(), st) == 0 ? 0 : -errno;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    DIR* dir = ::opendir(real_path(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (filler(buf, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    int fd = ::open(real_path(path).c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fs_read(const char* path, char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    if (overlaps_fault(path, offset, size))
        return -EIO;
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_release(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

bool parse_fault(const std::string& arg, fault& out)
{
    auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size())
        return false;
    std::int64_t block = 0;
    for (char c : arg.substr(colon + 1)) {
        if (c < '0' || c > '9' || block > (INT64_MAX - 9) / 10)
            return false;
        block = block * 10 + (c - '0');
    }
    out = {arg.substr(0, colon), block};
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: eiofs <backing> <mountpoint> [name:block ...]\n");
        return 1;
    }
    backing = argv[1];
    for (int a = 3; a < argc; ++a) {
        fault f;
        if (!parse_fault(argv[a], f)) {
            std::fprintf(stderr, "eiofs: not name:block: %s\n", argv[a]);
            return 1;
        }
        faults.push_back(f);
    }

    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.release = fs_release;

    // Foreground and single-threaded: the test owns this process and stops
    // it with SIGTERM or fusermount3 -u, and fuse_main unmounts on the way out.
    std::vector<char*> args{argv[0],
                            const_cast<char*>("-f"),
                            const_cast<char*>("-s"),
                            const_cast<char*>("-o"),
                            const_cast<char*>("ro,fsname=eiofs,subtype=eiofs"),
                            argv[2]};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
