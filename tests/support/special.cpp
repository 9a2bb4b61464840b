/*
 * Creates special files, and for two of the FIFO kinds also opens an end that the caller then
 * owns. make_special() makes the path first and opens it second; a fifo_end carries the descriptor
 * out and closes it once, however often it is moved.
 */
#include "special.hpp"

#include "kit.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kit {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_fifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        fail("mkfifo " + path);
}

void make_link(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        fail("symlink " + path);
}

// O_NONBLOCK: an open for reading alone does not wait for a writer, and
// one for reading and writing never waits.
fifo_end open_end(const std::string& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0)
        fail("open " + path);
    return fifo_end(fd);
}

} // namespace

fifo_end::~fifo_end()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left at -1, so its destructor closes nothing.
fifo_end::fifo_end(fifo_end&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

fifo_end& fifo_end::operator=(fifo_end&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

fifo_end make_special(special kind, const std::string& path)
{
    switch (kind) {
    case special::fifo:
        make_fifo(path);
        return {};
    case special::fifo_with_reader:
        make_fifo(path);
        return open_end(path, O_RDONLY);
    case special::fifo_with_writer:
        make_fifo(path);
        // O_RDWR because Linux refuses a non-blocking open for writing alone with ENXIO while the
        // FIFO has no reader.
        return open_end(path, O_RDWR);
    case special::socket:
        make_socket(path);
        return {};
    case special::zero_link:
        make_link("/dev/zero", path);
        return {};
    case special::null_link:
        make_link("/dev/null", path);
        return {};
    }
    // Reached only by a value cast from outside the enumerators.
    throw std::invalid_argument("make_special: no such kind");
}

} // namespace kit
