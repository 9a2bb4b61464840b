// sweepreport: one account of a set from the audits of many clients, and
// who saw what.
#include "account.hpp"
#include "program.hpp"
#include "write.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>

namespace {

constexpr const char* SYNOPSIS = "sweepreport [--json] [--html FILE] <log>...";

struct options {
    bool json = false;
    const char* html = nullptr;
};

[[noreturn]] void help()
{
    std::printf("usage: %s\n"
                "Merges the sweepaudit --json logs of many clients into one account of who saw what.\n"
                "  --json       write the account as JSON Lines\n"
                "  --html FILE  also write a page with a map of the damage to FILE\n"
                "  --help       show this and exit\n"
                "  --version    show the version and exit\n",
                SYNOPSIS);
    std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? status::OK : status::UNWRITTEN);
}

options parse(int argc, char* argv[], int& first_log)
{
    enum { JSON = 1, HTML, HELP, VERSION };
    static const option longs[] = {
        {"json", no_argument, nullptr, JSON},
        {"html", required_argument, nullptr, HTML},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:", longs, nullptr)) != -1) {
        switch (c) {
        case JSON: o.json = true; break;
        case HTML: o.html = optarg; break;
        case HELP: help();
        case VERSION:
            std::printf("sweepreport (sweepkit) %s\n", SWEEPKIT_VERSION);
            std::exit(status::OK);
        default:
            diag(0, "%s: %s; try 'sweepreport --help'", argv[optind - 1],
                 c == ':' || optopt == HTML ? "needs a value" : "unknown option");
            std::exit(status::USAGE);
        }
    }
    if (optind >= argc)
        usage(SYNOPSIS);
    first_log = optind;
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    int first = 0;
    const options o = parse(argc, argv, first);
    report::account logs;
    for (int i = first; i < argc; ++i)
        logs.read_log(argv[i]);
    if (logs.logs() == 0) {
        diag(0, "no log could be read");
        return status::STOPPED;
    }
    logs.close();
    const report::verdict v = report::judge(logs);
    if (o.json)
        report::write_json(logs, v);
    else
        report::write_text(logs, v);
    int result = v.status;
    if (o.html != nullptr && !report::write_html(logs, v, o.html)) {
        diag(errno, "%s: write", o.html);
        result = status::UNWRITTEN;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag(errno != 0 ? errno : EIO, "could not write every report");
        result = status::UNWRITTEN;
    }
    return result;
}
