// sweepreport: one account of a set from the audits of many clients, and
// who saw what.
#include "account.hpp"
#include "options.hpp"
#include "program.hpp"
#include "write.hpp"

#include <cerrno>
#include <cstdio>
#include <span>

namespace {

constexpr const char* SYNOPSIS = "sweepreport [--json] [--html FILE] <log>...";

// The options, in the order --help shows them.
enum : int { JSON, HTML };
constexpr cli::option OPTIONS[] = {
    {"json", nullptr, "write the account as JSON Lines"},
    {"html", "FILE", "also write the account as a page with a map of the damage to FILE"},
};
constexpr cli::command COMMAND{SYNOPSIS, OPTIONS};

struct options {
    bool json = false;
    const char* html = nullptr;
    std::span<char* const> logs;
};

options parse(int argc, char* argv[])
{
    options o;
    cli::parser p(argc, argv, COMMAND);
    for (int given; (given = p.next()) != cli::END;) {
        switch (given) {
        case JSON:
            o.json = true;
            break;
        case HTML:
            o.html = p.value();
            if (*o.html == '\0')
                p.wrong("needs a value");
            break;
        }
    }
    o.logs = p.operands();
    if (o.logs.empty())
        usage(SYNOPSIS);
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    // A page past the file-size limit is a write that fails, told as any.
    report_file_size_limit();
    const options o = parse(argc, argv);
    // A page that could not be written would cost a whole read of the logs,
    // and `--html *.json` would take the first log for the page: both are
    // refused before anything is read.
    auto refused = [&] {
        const report::refusal r = report::refuse_page(o.html, o.logs);
        if (!r.why.empty())
            diag(r.err, "%s: %s", o.html, r.why.c_str());
        return !r.why.empty();
    };
    if (o.html != nullptr && refused())
        return status::USAGE;
    report::account logs;
    for (const char* log : o.logs)
        logs.read_log(log);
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
    // Asked again, as the logs took their time: what is at the name now is
    // what the page would replace.
    if (o.html != nullptr && refused()) {
        result = status::UNWRITTEN;
    } else if (o.html != nullptr && !report::write_html(logs, v, o.html)) {
        diag(errno, "%s: write", o.html);
        result = status::UNWRITTEN;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag(errno != 0 ? errno : EIO, "could not write every report");
        result = status::UNWRITTEN;
    }
    return result;
}
