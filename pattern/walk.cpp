/*
 * Words the walk's diagnostics and turns the first failed report write, kept in lost, into the
 * run's final status.
 */
#include "walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace set {

void reports::note(int written)
{
    // Later failures leave the first error standing; EIO stands in for a zero errno, since finish
    // reads zero as nothing lost.
    if (written < 0 && lost == 0)
        lost = errno != 0 ? errno : EIO;
}

void pass_over(const char* name, member::kind type)
{
    diag(0, "%s: not a patterned file: %s; passed over", name, member::kind_phrase(type));
}

void tell_none_opened(const char* prefix, int first_err)
{
    char first[pattern::NAME_SIZE];
    (void)pattern::form_name(first, prefix, 0);
    diag(0, "%s: no file of the set could be opened (%s: %s)", prefix, first, std::strerror(first_err));
}

int reports::finish(int status)
{
    // Buffered output may fail only at this flush, while ferror still shows an earlier failure
    // that was never noted.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        note(-1);
    if (lost != 0 && status != status::STOPPED) {
        diag(lost, "could not write every report");
        status = status::UNWRITTEN;
    }
    return status;
}

} // namespace set
