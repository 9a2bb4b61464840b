// Files a set may hold that are no patterned file, made where a test wants
// one: FIFOs with or without a process at the other end, sockets, links to
// character devices.
#pragma once

#include <string>

namespace kit {

enum class special {
    fifo,             // a FIFO nobody has open: opening it to write would wait for ever
    fifo_with_reader, // a FIFO the test holds open for reading, never reading
    fifo_with_writer, // a FIFO the test holds open for writing (and reading), so no open waits
    socket,           // a bound UNIX socket
    zero_link,        // a symbolic link to /dev/zero
    null_link,        // a symbolic link to /dev/null
};

// The end of a FIFO the test holds open, without waiting on it; closed when
// the object ends. Empty for a special file that has no such end.
class fifo_end {
  public:
    fifo_end() = default;
    explicit fifo_end(int fd) : fd_(fd) {}
    ~fifo_end();
    fifo_end(fifo_end&& other) noexcept;
    fifo_end& operator=(fifo_end&& other) noexcept;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Makes a special file of the kind at path; throws when it cannot. Gives
// back the end of the FIFO the test holds, for the kinds that have one.
fifo_end make_special(special kind, const std::string& path);

} // namespace kit
