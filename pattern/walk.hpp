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

// How the walk opens a name by default: read-only, as member::open does.
struct open_for_reading {
    member::opened operator()(int, const char* name) const { return member::open(name, O_RDONLY); }
};

// Opens prefix0 to prefix(count - 1) read-only in turn (by
// open_name(index, name), which must open as open_for_reading does) and
// calls visit(index, name, opened) for each, closing the descriptor after
// it.
// A program out of descriptors or memory cannot go on: every name after it
// would fail the same way and pass for unreadable, so the walk stops there
// with "NAME: open: ERROR", after erasing the progress line, if the program
// shows one. The prefix must have passed prefix_fits.

template <class Visit, class Progress = no_progress, class Open = open_for_reading>
[[nodiscard]] verdict walk(const char* prefix, int count, Visit&& visit, Progress&& shown = Progress{},
                           Open&& open_name = Open{})
{
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < count; ++index) {
        (void)pattern::form_name(name, prefix, index);
        member::opened file = open_name(index, static_cast<const char*>(name));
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

// walk for a reader to which a set with nothing in it is one finding, not
// one per name. A mistyped prefix, a mount point with nothing mounted on
// it, a directory this caller may not enter, a file system shut down or a
// FUSE server gone all leave a set of which not one name opens, each for
// the same reason, and a reader must neither pass it as clean nor tell
// that reason a thousand times. So a name that could not be opened is
// handed to visit only once some name of the set has opened (a special
// file counts: it is there, and told of), and then every such name before
// it is handed over first, in index order. When none opens, the walk tells
// "PREFIX: no file of the set could be opened (PREFIX0: ERROR)" and
// returns nothing_opened instead of visiting them.
enum class reach { walked, stopped, nothing_opened };

// Hands the first count names of the set over as not opened, each with its
// error held in errs.
template <class Visit>
[[nodiscard]] verdict hand_over_held(const char* prefix, const int* errs, int count, Visit& visit)
{
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < count; ++index) {
        (void)pattern::form_name(name, prefix, index);
        member::opened failed;
        failed.err = errs[index];
        if (visit(index, static_cast<const char*>(name), failed) == verdict::stop)
            return verdict::stop;
    }
    return verdict::next_file;
}

// Tells that not one name of the set could be opened, with the first one's
// error.
void tell_none_opened(const char* prefix, int first_err);

template <class Visit, class Progress = no_progress>
[[nodiscard]] reach walk_reached(const char* prefix, int count, Visit&& visit, Progress&& shown = Progress{})
{
    static int held[pattern::SET_SIZE];
    int waiting = 0;
    bool any = false;
    verdict v = walk(
        prefix, count,
        [&](int index, const char* name, const member::opened& file) {
            if (!any && file.fd < 0 && file.err != 0 && waiting < pattern::SET_SIZE) {
                held[waiting++] = file.err;
                return verdict::next_file;
            }
            if (!any) {
                any = true;
                if (hand_over_held(prefix, held, waiting, visit) == verdict::stop)
                    return verdict::stop;
            }
            return visit(index, name, file);
        },
        shown);
    if (v == verdict::stop)
        return reach::stopped;
    if (!any && waiting > 0) {
        shown.erase();
        tell_none_opened(prefix, held[0]);
        return reach::nothing_opened;
    }
    return reach::walked;
}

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
