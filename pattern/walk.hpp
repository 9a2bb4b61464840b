// The walk every reader of a set makes: each name in index order, opened
// without blocking, handed over, and closed; and the account of the report
// lines, which are told once, at the end, when some could not be written.
#pragma once

#include "member.hpp"
#include "pattern.hpp"
#include "program.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace set {

enum class verdict { next_file, stop };

// What walk erases before its diagnostic in a program that shows no
// progress line.
struct no_progress {
    void erase() {}
};

// Opens prefix0 to prefix(count - 1) read-only in turn and calls
// visit(index, name, opened) for each, closing the descriptor after it.
// A program out of descriptors or memory cannot go on: every name after it
// would fail the same way and pass for unreadable, so the walk stops there
// with "NAME: open: ERROR", after erasing the progress line, if the program
// shows one. The prefix must have passed prefix_fits.

template <class Visit, class Progress = no_progress>
[[nodiscard]] verdict walk(const char* prefix, int count, Visit&& visit, Progress&& shown = Progress{})
{
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < count; ++index) {
        (void)pattern::form_name(name, prefix, index);
        member::opened file = member::open(name, O_RDONLY);
        if (file.fd < 0 && member::out_of_resources(file.err)) {
            shown.erase();
            diag(file.err, "%s: open", name);
            return verdict::stop;
        }
        verdict v = visit(index, static_cast<const char*>(name), file);
        if (file.fd >= 0)
            ::close(file.fd);
        if (v == verdict::stop)
            return v;
    }
    return verdict::next_file;
}

// Tells that a special file of the set (member::is_special) is passed over
// unread: "NAME: not a patterned file: a FIFO; passed over".
void pass_over(const char* name, member::kind type);

// Whether any name of the set could be opened. A mistyped prefix, a mount
// point with nothing mounted on it and a file system that refuses every
// open all leave a set with nothing in it, which a reader must not pass as
// clean. A special file counts as opened: it is there, and told of.
class openings {
  public:
    void note(const member::opened& file)
    {
        if (file.fd >= 0 || file.err == 0)
            any_ = true;
        else if (first_err_ == 0)
            first_err_ = file.err;
    }

    // When not one name could be opened, tells it with the first name's
    // error, "PREFIX: no file of the set could be opened (PREFIX0: ERROR)",
    // and returns true.
    [[nodiscard]] bool none(const char* prefix) const;

  private:
    bool any_ = false;
    int first_err_ = 0;
};

// Report lines go to standard output and standard error as they are found;
// the first that could not be written is remembered, so that it does not
// cut the run short.
struct reports {
    int lost = 0; // errno of the first report that could not be written

    // Takes what a printf-like call returned.
    void note(int written);

    // Flushes standard output, and tells once what could not be written
    // (unless the run stopped, whose status says more). Returns the status.
    [[nodiscard]] int finish(int status);
};

} // namespace set
