// sweepreport: one account of a set from the audits of many clients, and
// who saw what.
#include "account.hpp"
#include "options.hpp"
#include "program.hpp"
#include "write.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* SYNOPSIS = "sweepreport [--json] [--html FILE] [--clients FILE] <log>...";

// The options, in the order --help shows them.
enum : int { JSON, HTML, CLIENTS };
constexpr cli::option OPTIONS[] = {
    {"json", nullptr, "write the account as JSON Lines"},
    {"html", "FILE", "also write the account as a page with a map of the damage to FILE"},
    {"clients", "FILE", "the clients expected, one name a line, as in GNU parallel's --sshloginfile"},
};
constexpr cli::command COMMAND{SYNOPSIS, OPTIONS};

struct options {
    bool json = false;
    const char* html = nullptr;
    const char* clients = nullptr;
    // A span owns nothing, so what p.operands() views must outlive the parser, which is gone when
    // parse() returns.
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
        case CLIENTS:
            o.clients = p.value();
            break;
        }
    }
    o.logs = p.operands();
    if (o.logs.empty())
        usage(SYNOPSIS);
    return o;
}

// The names of a file of clients: one a line, as GNU parallel's
// --sshloginfile has them, where blank lines and lines that start with #
// are passed over and "8/node01" names node01. False, told, when the file
// could not be read or names no client.
bool read_clients(const char* path, std::vector<std::string>& names)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "%s: read", path);
        return false;
    }
    std::string all;
    char buffer[1 << 14];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || all.size() > (1 << 24)) {
            diag(n < 0 ? errno : EFBIG, "%s: read", path);
            ::close(fd);
            return false;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view rest = all;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (std::size_t slash = line.find('/');
            slash != std::string_view::npos && slash > 0 &&
            line.substr(0, slash).find_first_not_of("0123456789") == std::string_view::npos)
            line.remove_prefix(slash + 1);
        names.emplace_back(line);
    }
    if (names.empty()) {
        diag(0, "%s: names no client", path);
        return false;
    }
    return true;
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
    if (o.clients != nullptr) {
        std::vector<std::string> names;
        if (!read_clients(o.clients, names))
            return status::STOPPED;
        logs.expect(names);
    }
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
