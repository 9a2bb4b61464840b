#include "account.hpp"

#include "count.hpp"
#include "pattern.hpp"
#include "program.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace report {
namespace {

// A log of one client is named after it: "logs/node01.json" is node01's.
std::string client_of_path(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// The engines put the host and ": " (pdsh, srun --label, which pads task
// numbers with spaces) or a TAB (GNU parallel --tag) before each line.
// Returns whether the line is JSON, tagged or not; tag is empty for an
// untagged line.
bool split_tag(std::string_view line, std::string_view& tag, std::string_view& body)
{
    std::size_t brace = line.find('{');
    if (brace == std::string_view::npos)
        return false;
    body = line.substr(brace);
    tag = {};
    if (brace == 0)
        return true;
    std::string_view before = line.substr(0, brace);
    if (before.ends_with(": "))
        before.remove_suffix(2);
    else if (before.ends_with('\t'))
        before.remove_suffix(1);
    else
        return false;
    before.remove_prefix(std::min(before.find_first_not_of(' '), before.size()));
    if (before.empty())
        return false;
    tag = before;
    return true;
}

std::int64_t number(const json& object, const char* key, std::int64_t otherwise = -1)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : otherwise;
}

std::string text(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The keys that say where a finding is and what it is about; every other
// key (the name, what a bad block holds, the details of its words) may
// differ between clients that saw the same damage.
constexpr const char* PLACE_NUMBERS[] = {"first", "block", "count", "blocks", "expected", "bytes", "at_open"};
constexpr const char* PLACE_TEXTS[] = {"cause", "errno", "type"};

std::string place_of(int index, const std::string& kind, const json& object)
{
    std::string key = std::to_string(index);
    key += '\x1f';
    key += kind;
    for (const char* k : PLACE_NUMBERS) {
        key += '\x1f';
        if (std::int64_t n = number(object, k, INT64_MIN); n != INT64_MIN)
            key += std::to_string(n);
    }
    for (const char* k : PLACE_TEXTS) {
        key += '\x1f';
        key += text(object, k);
    }
    return key;
}

// "5 (1)" or "1-2 (2)", as sweepaudit writes a run.
std::string run_of(std::int64_t first, std::int64_t count)
{
    char out[64];
    pattern::put_run(out, first, count);
    return out;
}

// The finding in sweepaudit's words, without its file and the details
// that are not compared.
std::string describe(const finding& f, const json& object)
{
    const bool run = f.first >= 0 && f.count >= 1 && !f.cause.empty();
    if (f.kind == "bad" && run)
        return std::string("bad block") + plural(f.count) + " " + run_of(f.first, f.count) + ": " + f.cause;
    if (f.kind == "read_error" && run)
        return std::string("unreadable block") + plural(f.count) + " " + run_of(f.first, f.count) + ": " +
               f.cause;
    if (f.kind == "missing")
        return "missing";
    if (f.kind == "open_error" && !f.cause.empty())
        return "open error: " + f.cause;
    if (f.kind == "special" && !f.cause.empty())
        return "special file: " + f.cause;
    if (f.kind == "not_whole" && number(object, "bytes") >= 0)
        return "size " + std::to_string(number(object, "bytes")) + " bytes: not whole blocks";
    if (f.kind == "length" && number(object, "blocks") >= 0 && number(object, "expected") >= 0) {
        std::int64_t blocks = number(object, "blocks");
        return "length " + std::to_string(blocks) + " block" + plural(blocks) + ": expected " +
               std::to_string(number(object, "expected"));
    }
    const std::int64_t bytes = number(object, "bytes");
    const std::int64_t at_open = number(object, "at_open");
    if (f.kind == "ended_early" && bytes >= 0 && at_open >= 0)
        return "read ended early: " + std::to_string(bytes) + " of " + std::to_string(at_open) + " bytes";
    if (f.kind == "size_changed" && bytes >= 0 && at_open >= 0)
        return "size changed while read: " + std::to_string(at_open) + " bytes at open, " +
               std::to_string(bytes) + " after";
    // A kind this report does not know by name, or one without the keys it
    // should have: its kind and what places it.
    std::string what = f.kind;
    const char* between = ": ";
    for (const char* k : PLACE_NUMBERS)
        if (std::int64_t n = number(object, k, INT64_MIN); n != INT64_MIN) {
            what += between + std::string(k) + " " + std::to_string(n);
            between = ", ";
        }
    for (const char* k : PLACE_TEXTS)
        if (std::string t = text(object, k); !t.empty()) {
            what += between + std::string(k) + " " + t;
            between = ", ";
        }
    return what;
}

// Names in order with their numbers by value: node2 before node10, task 9
// before task 10.
bool natural_less(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::string_view da = std::string_view(a).substr(i, ie - i);
            std::string_view db = std::string_view(b).substr(j, je - j);
            da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
            db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
            if (da.size() != db.size())
                return da.size() < db.size();
            if (da != db)
                return da < db;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

} // namespace

int account::client_of(const std::string& name, const std::string& log, long line)
{
    auto [it, added] = by_name_.try_emplace(name, static_cast<int>(clients_.size()));
    if (added) {
        clients_.emplace_back();
        clients_.back().name = name;
        clients_.back().log = log;
        clients_.back().log_number = current_log_;
        return it->second;
    }
    client& c = clients_[static_cast<std::size_t>(it->second)];
    if (c.log_number != current_log_) {
        // Told once for each log that has it again.
        if (told_again_.emplace(name, current_log_).second)
            diag(0, "%s: line %ld: client %s is in %s already; its lines here are left out", log.c_str(),
                 line, name.c_str(), c.log.c_str());
        return -1;
    }
    if (c.finished) {
        if (!c.told_after_summary)
            diag(
                0,
                "%s: line %ld: client %s again after its summary at line %ld; its lines from here are left out",
                log.c_str(), line, name.c_str(), c.summary_line);
        c.told_after_summary = true;
        return -1;
    }
    return it->second;
}

void account::take(int who, json&& object, const std::string& log, long line)
{
    client& c = clients_[static_cast<std::size_t>(who)];
    const std::string kind = text(object, "kind");
    if (kind == "summary") {
        c.finished = true;
        c.summary_line = line;
        c.summary = std::move(object);
        return;
    }
    const std::int64_t index = number(object, "index");
    if (kind.empty() || index < 0 || index >= pattern::SET_SIZE) {
        ++unread_lines_;
        diag(0, "%s: line %ld: not a finding of sweepaudit --json (no kind, or no index 0 to %d)",
             log.c_str(), line, pattern::SET_SIZE - 1);
        return;
    }
    // No file holds more blocks than an off_t can count bytes of; a log that
    // says otherwise would make the map's sums overflow.
    constexpr std::int64_t MOST_BLOCKS = INT64_MAX / static_cast<std::int64_t>(pattern::BLOCK_SIZE);
    for (const char* k : {"first", "block", "count", "blocks", "expected"}) {
        auto it = object.find(k);
        if (it == object.end() || !it->is_number_integer())
            continue;
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > MOST_BLOCKS
                                     : it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > MOST_BLOCKS) {
            ++unread_lines_;
            diag(0, "%s: line %ld: not a finding of sweepaudit --json (%s %s: out of the range of any file)",
                 log.c_str(), line, k, it->dump().c_str());
            return;
        }
    }
    ++c.findings;
    const int i = static_cast<int>(index);
    auto [it, added] = by_place_.try_emplace(place_of(i, kind, object), findings_.size());
    if (added) {
        finding f;
        f.index = i;
        f.kind = kind;
        f.first = number(object, "first", number(object, "block"));
        f.count = number(object, "count", 0);
        f.cause = text(object, "cause");
        if (f.cause.empty())
            f.cause = text(object, "errno");
        if (f.cause.empty())
            f.cause = text(object, "type");
        f.what = describe(f, object);
        f.object = std::move(object);
        findings_.push_back(std::move(f));
    }
    std::vector<int>& seen = findings_[it->second].clients;
    // A client that reports one place twice (two runs of one cause that a
    // later kit splits apart) still saw it once.
    if (seen.empty() || seen.back() != who)
        seen.push_back(who);
}

void account::read_line(std::string_view text, bool whole, long line, const std::string& path,
                        const std::string& own, long& objects)
{
    std::string_view tag;
    std::string_view body;
    json object;
    if (split_tag(text, tag, body))
        object = json::parse(body.begin(), body.end(), nullptr, false);
    if (!object.is_object()) {
        ++unread_lines_;
        // A log cut off in the middle of a line, as a run that was stopped
        // or a disk that filled up leaves it.
        if (!whole)
            diag(0, "%s: line %ld: cut short, not a whole JSON object", path.c_str(), line);
        else
            diag(0, "%s: line %ld: not a JSON object, tagged or not: %.80s", path.c_str(), line,
                 std::string(text).c_str());
        return;
    }
    ++objects;
    int who = client_of(tag.empty() ? own : std::string(tag), path, line);
    if (who < 0) {
        ++unread_lines_;
        return;
    }
    take(who, std::move(object), path, line);
}

bool account::read_log(const std::string& path)
{
    ++current_log_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "%s: read", path.c_str());
        ++unread_logs_;
        return false;
    }
    const std::string own = client_of_path(path);
    long objects = 0;
    long line = 0;
    std::int64_t bytes = 0;
    // The line being read, and whether it has passed MAX_LINE: then it is
    // no line of an audit, and only its end is looked for, so that a log
    // that is no log (/dev/zero, a disk image) costs no memory.
    std::string pending;
    bool overlong = false;
    auto too_long = [&] {
        ++unread_lines_;
        diag(0, "%s: line %ld: longer than %zu bytes, no line of an audit", path.c_str(), line, MAX_LINE);
    };
    char buffer[1 << 16];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        bytes += n;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
            ++line;
            if (overlong || pending.size() + end > MAX_LINE) {
                too_long();
            } else if (pending.empty()) {
                read_line(chunk.substr(0, end), true, line, path, own, objects);
            } else {
                pending.append(chunk.substr(0, end));
                read_line(pending, true, line, path, own, objects);
            }
            pending.clear();
            overlong = false;
            chunk.remove_prefix(end + 1);
        }
        if (!overlong)
            pending.append(chunk);
        if (pending.size() > MAX_LINE) {
            overlong = true;
            pending.clear();
        }
    }
    ::close(fd);
    if (overlong || !pending.empty()) {
        ++line;
        if (overlong)
            too_long();
        else
            read_line(pending, false, line, path, own, objects);
    }
    if (err != 0) {
        // What was read before stays in the account, which is not whole.
        diag(err, "%s: read", path.c_str());
        ++unread_logs_;
    }
    if (err == 0 || bytes > 0)
        ++logs_;
    // A log without one line of an audit is still its client's, who did
    // not finish.
    if (bytes == 0 && err == 0)
        diag(0, "%s: empty, not one line of an audit", path.c_str());
    if (objects == 0 && (bytes > 0 || err == 0))
        client_of(own, path, 0);
    return err == 0;
}

void account::close()
{
    std::vector<int> order(clients_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return natural_less(clients_[static_cast<std::size_t>(a)].name,
                            clients_[static_cast<std::size_t>(b)].name);
    });
    std::vector<int> rank(order.size());
    std::vector<client> sorted;
    sorted.reserve(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank[static_cast<std::size_t>(order[r])] = static_cast<int>(r);
        sorted.push_back(std::move(clients_[static_cast<std::size_t>(order[r])]));
    }
    clients_ = std::move(sorted);
    for (finding& f : findings_) {
        for (int& c : f.clients)
            c = rank[static_cast<std::size_t>(c)];
        std::sort(f.clients.begin(), f.clients.end());
        f.clients.erase(std::unique(f.clients.begin(), f.clients.end()), f.clients.end());
    }
    std::stable_sort(findings_.begin(), findings_.end(), [](const finding& a, const finding& b) {
        if (a.index != b.index)
            return a.index < b.index;
        if (a.first != b.first)
            return a.first < b.first;
        return a.what < b.what;
    });
    by_place_.clear();
    by_name_.clear();
}

bool account::all_finished() const
{
    return std::all_of(clients_.begin(), clients_.end(), [](const client& c) { return c.finished; });
}

std::int64_t account::blocks_per_file() const
{
    std::int64_t most = 0;
    for (const client& c : clients_) {
        std::int64_t files = number(c.summary, "files", 0);
        std::int64_t blocks = number(c.summary, "blocks", 0);
        // Written so that no sum can overflow, whatever a summary says.
        if (files > 0 && blocks > 0)
            most = std::max(most, blocks / files + (blocks % files != 0));
    }
    for (const finding& f : findings_) {
        if (f.first >= 0)
            most = std::max(most, f.first + std::max<std::int64_t>(f.count, 1));
        most = std::max({most, number(f.object, "blocks", 0), number(f.object, "expected", 0)});
    }
    return most;
}

int account::names() const
{
    std::int64_t most = 0;
    // No audit goes through more names than a set has.
    for (const client& c : clients_)
        most = std::max(most, std::min<std::int64_t>(number(c.summary, "names", 0), pattern::SET_SIZE));
    for (const finding& f : findings_)
        most = std::max<std::int64_t>(most, f.index + 1);
    return static_cast<int>(most);
}

std::string ranges(const std::vector<int>& indices)
{
    std::string out;
    for (std::size_t i = 0; i < indices.size();) {
        std::size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1)
            ++j;
        if (!out.empty())
            out += ", ";
        out += std::to_string(indices[i]);
        if (j > i)
            out += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return out;
}

} // namespace report
