// namefs BACKING MOUNTPOINT [OPTION ...]
//
// A writable passthrough file system for sweepfill's tests: it serves the
// real directory BACKING at MOUNTPOINT, and can take away the ways of
// naming a file that some real file systems lack, or fail where the names
// are made:
//
//   no-link        link(2) fails with EPERM, as on vfat
//   no-noreplace   rename with RENAME_NOREPLACE fails with EINVAL, as on NFS
//   fail-fsyncdir  fsync(2) of a directory fails with EIO
//   claim=NAME     just before NAME is made by a rename or a link, another
//                  writer takes it: NAME is created holding "claimed"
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
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::string backing;
bool no_link = false;
bool no_noreplace = false;
bool fail_fsyncdir = false;
std::string claimed; // path below MOUNTPOINT, with its leading '/'

std::string real_path(const char* path)
{
    return backing + path;
}

int result(int rc)
{
    return rc == 0 ? 0 : -errno;
}

void claim_if_wanted(const char* to)
{
    if (claimed != to)
        return;
    int fd = ::open(real_path(to).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        (void)!::write(fd, "claimed", 7);
        ::close(fd);
    }
}

void* fs_init(fuse_conn_info*, fuse_config* cfg)
{
    // What the tests look at is the backing directory, at once.
    cfg->kernel_cache = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    return result(::lstat(real_path(path).c_str(), st));
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
               fuse_readdir_flags)
{
    DIR* dir = ::opendir(real_path(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (dirent* entry = ::readdir(dir))
        if (filler(buf, entry->d_name, nullptr, 0, fuse_fill_dir_flags{}) != 0)
            break;
    ::closedir(dir);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    int fd = ::open(real_path(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi)
{
    int fd = ::open(real_path(path).c_str(), fi->flags);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fs_read(const char*, char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_fsync(const char*, int, fuse_file_info* fi)
{
    return result(::fsync(static_cast<int>(fi->fh)));
}

int fs_fsyncdir(const char* path, int, fuse_file_info*)
{
    if (fail_fsyncdir)
        return -EIO;
    int fd = ::open(real_path(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    int rc = result(::fsync(fd));
    ::close(fd);
    return rc;
}

int fs_release(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fs_unlink(const char* path)
{
    return result(::unlink(real_path(path).c_str()));
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    if (no_noreplace && (flags & RENAME_NOREPLACE) != 0)
        return -EINVAL;
    claim_if_wanted(to);
    return result(::renameat2(AT_FDCWD, real_path(from).c_str(), AT_FDCWD, real_path(to).c_str(), flags));
}

int fs_link(const char* from, const char* to)
{
    if (no_link)
        return -EPERM;
    claim_if_wanted(to);
    return result(::link(real_path(from).c_str(), real_path(to).c_str()));
}

int fs_statfs(const char* path, struct statvfs* st)
{
    return result(::statvfs(real_path(path).c_str(), st));
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: namefs <backing> <mountpoint> [option ...]\n");
        return 1;
    }
    backing = argv[1];
    for (int a = 3; a < argc; ++a) {
        std::string option = argv[a];
        if (option == "no-link")
            no_link = true;
        else if (option == "no-noreplace")
            no_noreplace = true;
        else if (option == "fail-fsyncdir")
            fail_fsyncdir = true;
        else if (option.rfind("claim=", 0) == 0)
            claimed = std::string("/").append(option, 6);
        else {
            std::fprintf(stderr, "namefs: unknown option: %s\n", argv[a]);
            return 1;
        }
    }

    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.fsync = fs_fsync;
    ops.fsyncdir = fs_fsyncdir;
    ops.release = fs_release;
    ops.unlink = fs_unlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.statfs = fs_statfs;

    // Foreground and single-threaded: the test owns this process and stops
    // it by unmounting.
    char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[2], nullptr};
    return fuse_main(4, fuse_argv, &ops, nullptr);
}
