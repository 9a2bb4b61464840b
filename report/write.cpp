#include "write.hpp"

#include "program.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

namespace report {
namespace {

std::string count_of(long n, const char* word)
{
    return std::to_string(n) + " " + word + plural(n);
}

// A name from a log, safe to put on a line of its own.
std::string shown(const std::string& name)
{
    std::vector<char> out(escaped_size(name.size()));
    escape(out, name.c_str());
    return out.data();
}

std::int64_t number(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A client audited with its acknowledgment journal: whether the storage
// kept what it acknowledged there.
std::string journal_verdict(const json& summary)
{
    auto it = summary.find("journal");
    if (it == summary.end() || !it->is_object())
        return "";
    return "; journal: " + count_of(number(*it, "acknowledged"), "file") + " acknowledged, " +
           count_of(number(*it, "lost_blocks"), "acknowledged block") + " lost";
}

void put(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

verdict judge(const account& a)
{
    verdict v;
    for (const finding& f : a.findings()) {
        ++v.findings;
        ++(a.by_all(f) ? v.by_all : v.by_some);
    }
    for (const client& c : a.clients())
        v.unfinished += !c.finished;
    const long n = static_cast<long>(a.clients().size());
    v.says = count_of(n, "client") + ", ";
    if (v.findings == 0)
        v.says += "no findings";
    else if (v.by_some == 0)
        v.says += count_of(v.findings, "finding") + ", " + (v.findings == 1 ? "" : "each ") + "seen by all";
    else
        v.says += count_of(v.findings, "finding") + " (" + std::to_string(v.by_all) + " seen by all, " +
                  std::to_string(v.by_some) + " by some)";
    std::vector<std::string> why;
    if (v.by_some > 0)
        why.push_back("the clients disagree");
    if (v.unfinished > 0)
        why.push_back(count_of(v.unfinished, "client") + " did not finish");
    if (a.unread_logs() > 0)
        why.push_back(count_of(a.unread_logs(), "log") + " not read");
    if (a.unread_lines() > 0)
        why.push_back(count_of(a.unread_lines(), "line") + " of the logs not read");
    if (!why.empty()) {
        v.status = DISAGREE;
        v.word = v.by_some > 0 && why.size() == 1 ? "disagree" : "incomplete";
        const char* between = ": ";
        for (const auto& w : why) {
            v.says += between + w;
            between = "; ";
        }
    } else if (v.findings > 0) {
        v.status = SAME;
        v.word = "same";
        v.says += ": every client saw the same";
    } else {
        v.status = status::OK;
        v.says += ": every client finished and found nothing";
    }
    return v;
}

std::vector<group> groups(const account& a)
{
    std::vector<group> out;
    std::map<std::pair<std::string, std::vector<int>>, std::size_t> by;
    for (const finding& f : a.findings()) {
        auto [it, added] = by.try_emplace({f.what, f.clients}, out.size());
        if (added)
            out.push_back({f.what, f.clients, {}, a.by_all(f)});
        std::vector<int>& indices = out[it->second].indices;
        if (indices.empty() || indices.back() != f.index)
            indices.push_back(f.index);
    }
    // The findings come by index, so each group's indices are ascending and
    // the groups come in the order of their first file.
    return out;
}

std::string seen_by(const account& a, const std::vector<int>& clients)
{
    const std::size_t n = a.clients().size();
    if (clients.size() == n)
        return "seen by all " + std::to_string(n);
    std::string out = "seen by " + std::to_string(clients.size()) + " of " + std::to_string(n) + ":";
    for (int c : clients)
        out += " " + shown(a.clients()[static_cast<std::size_t>(c)].name);
    return out;
}

std::string files_of(const std::vector<int>& indices)
{
    if (indices.size() == 1)
        return "file " + std::to_string(indices.front());
    return "files " + ranges(indices) + " (" + std::to_string(indices.size()) + ")";
}

void write_text(const account& a, const verdict& v)
{
    for (const client& c : a.clients()) {
        if (!c.finished) {
            put(shown(c.name) + ": did not finish: " + count_of(c.findings, "finding") + ", and no summary");
            continue;
        }
        const json& s = c.summary;
        put(shown(c.name) + ": " + count_of(number(s, "names"), "name") + ", " +
            count_of(number(s, "files"), "file") + " read, " + count_of(number(s, "blocks"), "block") + ", " +
            count_of(number(s, "bad_blocks"), "bad block") + ", " +
            count_of(number(s, "unreadable_blocks"), "unreadable block") + ", " +
            count_of(number(s, "findings"), "finding") + journal_verdict(s));
    }
    if (v.findings > 0)
        put("seen by all " + std::to_string(a.clients().size()) + ": " + count_of(v.by_all, "finding"));
    std::vector<group> all = groups(a);
    // What every client saw first, then where they differ.
    for (bool common : {true, false})
        for (const group& g : all)
            if (g.all == common)
                put(seen_by(a, g.clients) + ": " + shown(g.what) + ": " + files_of(g.indices));
    put(std::string(program_invocation_short_name) + ": " + v.says);
}

void write_json(const account& a, const verdict& v)
{
    const auto replace = json::error_handler_t::replace;
    for (const client& c : a.clients()) {
        json line = {{"kind", "client"}, {"client", c.name}, {"log", c.log}, {"finished", c.finished}};
        for (const auto& [key, value] : c.summary.items())
            if (key != "kind")
                line[key] = value;
        if (!c.finished)
            line["findings"] = c.findings;
        put(line.dump(-1, ' ', false, replace));
    }
    const std::size_t n = a.clients().size();
    for (const finding& f : a.findings()) {
        json line = {{"kind", "finding"}, {"index", f.index}, {"seen", f.clients.size()}, {"of", n}};
        if (f.clients.size() != n) {
            json names = json::array();
            for (int c : f.clients)
                names.push_back(a.clients()[static_cast<std::size_t>(c)].name);
            line["clients"] = std::move(names);
        }
        line["finding"] = f.object;
        put(line.dump(-1, ' ', false, replace));
    }
    json line = {{"kind", "verdict"},
                 {"clients", n},
                 {"finished", static_cast<long>(n) - v.unfinished},
                 {"findings", v.findings},
                 {"seen_by_all", v.by_all},
                 {"seen_by_some", v.by_some},
                 {"unread_logs", a.unread_logs()},
                 {"unread_lines", a.unread_lines()},
                 {"verdict", v.word},
                 {"status", v.status}};
    put(line.dump(-1, ' ', false, replace));
}

} // namespace report
