#include "options.hpp"

#include "count.hpp"
#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>

namespace cli {
namespace {

// getopt_long's values for the options, past every character so that an
// unknown short option (its optopt) is never taken for one of them.
constexpr int HELP = 0x100;
constexpr int VERSION = 0x101;
constexpr int FIRST = 0x110;

// Enough for every program of the kit, and for the bits of parser::given_.
constexpr std::size_t MOST_OPTIONS = 16;

const option HELP_OPTION{"help", nullptr, "show this help and exit"};
const option VERSION_OPTION{"version", nullptr, "show the version of the kit and exit"};

// The table getopt_long reads, built once per run in fixed storage.
::option table[MOST_OPTIONS + 3];

void build_table(const command& c)
{
    std::size_t n = 0;
    for (; n < c.options.size() && n < MOST_OPTIONS; ++n)
        table[n] = {c.options[n].name, c.options[n].value != nullptr ? required_argument : no_argument, nullptr,
                    FIRST + static_cast<int>(n)};
    table[n++] = {HELP_OPTION.name, no_argument, nullptr, HELP};
    table[n++] = {VERSION_OPTION.name, no_argument, nullptr, VERSION};
    table[n] = {nullptr, 0, nullptr, 0};
}

// The name of the program as the help and the hint give it.
const char* program()
{
    return program_invocation_short_name;
}

[[noreturn]] void refuse(const char* shown, const char* what)
{
    diag(0, "%s: %s; try '%s --help'", shown, what, program());
    std::exit(status::USAGE);
}

// Standard output may be closed or full: the help that did not arrive is
// told, as any report that could not be written is.
[[noreturn]] void finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag(errno != 0 ? errno : EIO, "could not write to standard output");
        std::exit(status::STOPPED);
    }
    std::exit(status::OK);
}

int shown_width(const option& o)
{
    int width = 2 + static_cast<int>(std::strlen(o.name));
    if (o.value != nullptr)
        width += 1 + static_cast<int>(std::strlen(o.value));
    return width;
}

void help_line(const option& o, int width)
{
    char shown[128];
    std::snprintf(shown, sizeof shown, "--%s%s%s", o.name, o.value != nullptr ? " " : "",
                  o.value != nullptr ? o.value : "");
    std::printf("  %-*s  %s\n", width, shown, o.help);
}

[[noreturn]] void help(const command& c)
{
    int width = shown_width(VERSION_OPTION);
    for (const option& o : c.options)
        width = std::max(width, shown_width(o));
    std::printf("usage: %s\n", c.synopsis);
    for (const option& o : c.options)
        help_line(o, width);
    help_line(HELP_OPTION, width);
    help_line(VERSION_OPTION, width);
    finish_output();
}

[[noreturn]] void version()
{
    std::printf("%s (sweepkit) %s\n", program(), SWEEPKIT_VERSION);
    finish_output();
}

// How many long options start with what was given (up to any "=value").
int matches(const char* given)
{
    const char* name = given + 2;
    const std::size_t length = std::strcspn(name, "=");
    int n = 0;
    for (const ::option* o = table; o->name != nullptr; ++o)
        n += std::strncmp(o->name, name, length) == 0;
    return n;
}

} // namespace

parser::parser(int argc, char* argv[], const command& c) : argc_(argc), argv_(argv), command_(c)
{
    build_table(c);
    opterr = 0; // the errors are told here, in the kit's one shape
    optind = 1;
}

int parser::next()
{
    // '+': the first operand ends the options, so that an operand such as
    // a block count is never read as one; ':': a missing value is told
    // apart from an unknown option.
    const int got = ::getopt_long(argc_, argv_, "+:", table, nullptr);
    const char* arg = optind > 0 && optind <= argc_ ? argv_[optind - 1] : "";
    switch (got) {
    case -1:
        current_ = END;
        return END;
    case HELP:
        help(command_);
    case VERSION:
        version();
    case ':':
        refuse(arg, "needs a value");
    case '?':
        if (optopt > 0 && optopt < HELP) {
            char shown[3] = {'-', static_cast<char>(optopt), '\0'};
            refuse(shown, "unknown option");
        }
        if (optopt != 0)
            refuse(arg, "takes no value");
        refuse(arg, matches(arg) > 1 ? "ambiguous option" : "unknown option");
    }
    current_ = got - FIRST;
    value_ = optarg;
    const std::uint32_t bit = std::uint32_t{1} << current_;
    if ((given_ & bit) != 0)
        wrong("given twice");
    given_ |= bit;
    return current_;
}

void parser::wrong(const char* what) const
{
    char shown[128];
    const option& o = command_.options[static_cast<std::size_t>(current_)];
    std::snprintf(shown, sizeof shown, "--%s", o.name);
    refuse(shown, what);
}

std::int64_t parser::count(std::int64_t lo, std::int64_t hi) const
{
    std::optional<std::int64_t> n = pattern::parse_count(value_, hi);
    if (n && *n >= lo)
        return *n;
    diag(0, "--%s=%s: not a number from %lld to %lld; try '%s --help'",
         command_.options[static_cast<std::size_t>(current_)].name, value_, static_cast<long long>(lo),
         static_cast<long long>(hi), program());
    std::exit(status::USAGE);
}

std::span<char* const> parser::operands() const
{
    const int first = optind < argc_ ? optind : argc_;
    return {argv_ + first, static_cast<std::size_t>(argc_ - first)};
}

std::span<char* const> operands(int argc, char* argv[], const command& c)
{
    parser p(argc, argv, c);
    while (p.next() != END) {
    }
    return p.operands();
}

} // namespace cli
