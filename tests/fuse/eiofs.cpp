// eiofs BACKING MOUNTPOINT [NAME:BLOCK[:ERROR] ...]
//
// A read-only passthrough file system for the tests: it serves the real
// directory BACKING at MOUNTPOINT and fails every read of file NAME whose
// byte range touches 4096-byte block BLOCK, with EIO or with the errno named
// by ERROR (ESTALE, EBADMSG, ...). It goes through the page cache on purpose
// (no direct_io), as the kit's programs read: a failed readahead makes the
// kernel fetch the wanted pages one by one, so the error reaches the reader
// at the bad block itself and not before it.
//
// Two ERRORs make the file end early instead, for the readers that must
// notice it:
//   eof        every read that reaches BLOCK returns the bytes before it,
//              and nothing from BLOCK on, while the size stays what it was.
//   resize=N   the first read that reaches BLOCK makes the real file N
//              bytes long (shorter or longer) before it is served.
// With either, sizes are never cached, so that a reader sees the new one.
//
// Two ERRORs make the read wait instead, after telling so on standard output
// ("waiting NAME:BLOCK PID", PID the reader's):
//   hang       until the file system is killed or told to exit: a server
//              that stops answering.
//   interrupt  until the kernel tells that a signal interrupted the reader,
//              and then fails with EINTR, once; later reads are served. The
//              file is read with direct_io, where a reader waits for the
//              server interruptibly, and the server runs multi-threaded, so
//              that the kernel's word of the interrupt reaches it.
//
// One ERROR fails a read once, as an intermittent fault does:
//   once       the first read that touches BLOCK fails with EIO; every
//              later one is served. The file is read with direct_io, so
//              that the read that fails is the reader's own, and not a
//              readahead the kernel would quietly make again page by page.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t BLOCK_SIZE = 4096;

// How long a waiting read waits at most, so that a test that never ends
// the file system cannot leave it running for good.
constexpr int WAIT_SECONDS = 120;

enum class action { fail, hang, interrupt, once, eof, resize };

struct fault {
    std::string name; // path below BACKING, without the leading '/'
    std::int64_t block;
    int err = EIO; // errno the read fails with
    action what = action::fail;
    bool spent = false;    // an interrupt, once or resize fault, once it has acted
    std::int64_t size = 0; // resize: the file's new size
};

std::string backing;
std::vector<fault> faults;
std::mutex spending; // reads come from several threads with an interrupt fault

// Whether the kernel must send every read of the file to the server as
// the reader made it, with no cache and no readahead in between.
bool uncached(const char* path)
{
    for (const auto& f : faults)
        if (f.name == path + 1 && (f.what == action::interrupt || f.what == action::once))
            return true;
    return false;
}

std::string real_path(const char* path)
{
    return backing + path;
}

// The first fault still in force that a read of size bytes at offset
// touches, or nullptr.
fault* overlapped_fault(const char* path, off_t offset, std::size_t size)
{
    if (size == 0)
        return nullptr;
    std::int64_t first = offset / BLOCK_SIZE;
    std::int64_t last = (offset + static_cast<off_t>(size) - 1) / BLOCK_SIZE;
    std::lock_guard lock(spending);
    for (auto& f : faults)
        if (f.name == path + 1 && f.block >= first && f.block <= last && !f.spent)
            return &f;
    return nullptr;
}

// Tells the test the read has come, then answers nothing until the file
// system is killed or told to exit (SIGTERM, SIGINT), or, for an interrupt
// fault, until the reader is interrupted.
int wait(fault& f)
{
    std::printf("waiting %s:%lld %ld\n", f.name.c_str(), static_cast<long long>(f.block),
                static_cast<long>(fuse_get_context()->pid));
    std::fflush(stdout);
    fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
    for (int tick = 0; tick < WAIT_SECONDS * 100 && !fuse_session_exited(session); ++tick) {
        if (f.what == action::interrupt && fuse_interrupted()) {
            std::lock_guard lock(spending);
            f.spent = true;
            return -EINTR;
        }
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return -EIO;
}

void* fs_init(fuse_conn_info*, fuse_config* cfg)
{
    cfg->direct_io = 0;
    // Pages read before stay valid only while the file is open, so that every
    // run of a program meets the faults afresh.
    cfg->kernel_cache = 0;
    for (const auto& f : faults)
        if (f.what == action::eof || f.what == action::resize)
            cfg->attr_timeout = 0;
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
    fi->direct_io = uncached(path) ? 1 : 0;
    return 0;
}

int fs_read(const char* path, char* buf, std::size_t size, off_t offset, fuse_file_info* fi)
{
    if (fault* f = overlapped_fault(path, offset, size)) {
        if (f->what == action::eof) {
            size = static_cast<std::size_t>(std::max<off_t>(f->block * BLOCK_SIZE - offset, 0));
        } else if (f->what == action::once) {
            std::lock_guard lock(spending);
            f->spent = true;
            return -f->err;
        } else if (f->what == action::resize) {
            std::lock_guard lock(spending);
            f->spent = true;
            if (::truncate(real_path(path).c_str(), f->size) != 0)
                return -errno;
        } else {
            return f->what == action::fail ? -f->err : wait(*f);
        }
    }
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_release(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

bool parse_block(const std::string& text, std::int64_t& block)
{
    if (text.empty())
        return false;
    block = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || block > (INT64_MAX - 9) / 10)
            return false;
        block = block * 10 + (c - '0');
    }
    return true;
}

// "hang", "interrupt", "once", "eof", "resize=N", or an errno's symbolic name
// ("ESTALE").
bool parse_error(const std::string& text, fault& out)
{
    if (text == "eof") {
        out.what = action::eof;
        return true;
    }
    if (text.starts_with("resize=")) {
        out.what = action::resize;
        return parse_block(text.substr(7), out.size);
    }
    if (text == "once") {
        out.what = action::once;
        return true;
    }
    if (text == "hang" || text == "interrupt") {
        out.what = text == "hang" ? action::hang : action::interrupt;
        return true;
    }
    for (int err = 1; err < 512; ++err)
        if (const char* name = ::strerrorname_np(err); name != nullptr && text == name) {
            out.err = err;
            return true;
        }
    return false;
}

// NAME:BLOCK or NAME:BLOCK:ERROR; NAME may hold colons itself, so the
// fields are taken from the right.
bool parse_fault(const std::string& arg, fault& out)
{
    auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size())
        return false;
    out = {};
    if (parse_block(arg.substr(colon + 1), out.block)) {
        out.name = arg.substr(0, colon);
        return true;
    }
    auto before = arg.rfind(':', colon - 1);
    if (!parse_error(arg.substr(colon + 1), out) || before == std::string::npos || before == 0 ||
        !parse_block(arg.substr(before + 1, colon - before - 1), out.block))
        return false;
    out.name = arg.substr(0, before);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: eiofs <backing> <mountpoint> [name:block[:error] ...]\n");
        return 1;
    }
    backing = argv[1];
    for (int a = 3; a < argc; ++a) {
        fault f;
        if (!parse_fault(argv[a], f)) {
            std::fprintf(stderr, "eiofs: not name:block[:error]: %s\n", argv[a]);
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
    // A read waiting to be interrupted needs a second thread to hear of it.
    bool threads = false;
    for (const auto& f : faults)
        threads = threads || f.what == action::interrupt;
    std::vector<char*> args{argv[0], const_cast<char*>("-f")};
    if (!threads)
        args.push_back(const_cast<char*>("-s"));
    args.push_back(const_cast<char*>("-o"));
    args.push_back(const_cast<char*>("ro,fsname=eiofs,subtype=eiofs"));
    args.push_back(argv[2]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
