/*
 * Weighs a finished account into one verdict and prints both to stdout, as text or as JSON Lines.
 * judge runs first, since its counts, sentence and status are what both writers print and main
 * exits with. The text writer folds findings alike in words and clients into groups, so damage
 * over many files takes one line, while the JSON writer gives each finding a line of its own.
 * Clients are passed about as positions in a.clients(), so that list must stay as it is from
 * judging to writing.
 */
#include "write.hpp"

#include "program.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace report {
namespace {

// The word is given in the singular and plural() supplies the ending for n, so callers can join
// counts into sentences without choosing a form.
std::string count_of(long n, const char* word)
{
    return std::to_string(n) + " " + word + plural(n);
}

// A name from a log, safe to put on a line of its own.
std::string shown(const std::string& name)
{
    // The buffer is sized for the escaped form before escape() fills it. The name goes in as a C
    // string and comes back as one, so anything after a NUL byte is dropped.
    std::vector<char> out(escaped_size(name.size()));
    escape(out, name.c_str());
    return out.data();
}

// A key that is missing or holds something other than an integer counts as 0, so a summary with
// odd or absent fields still gives a full line rather than an exception.
std::int64_t number(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A client audited with its acknowledgment journal: whether the storage
// kept what it acknowledged there.
std::string journal_verdict(const json& summary)
{
    // Without a journal object the result is empty; otherwise it opens with "; ", so write_text
    // can append it to the client's line either way.
    auto it = summary.find("journal");
    if (it == summary.end() || !it->is_object())
        return "";
    return "; journal: " + count_of(number(*it, "acknowledged"), "file") + " acknowledged, " +
           count_of(number(*it, "lost_blocks"), "acknowledged block") + " lost";
}

void put(const std::string& line)
{
    // Written by length, so NUL bytes do not cut the line short. Failures are not looked at here:
    // the stream keeps its error flag, and main tests that once after the last line.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

// Counts findings and clients first, then builds the sentence, then collects every reason the
// account falls short. With no reason the result is SAME or OK, depending on whether there were
// findings; one reason is enough for DISAGREE.
verdict judge(const account& a)
{
    verdict v;
    const std::size_t n = a.clients().size();
    for (const finding& f : a.findings()) {
        ++v.findings;
        ++(a.by_all(f) ? v.by_all : v.by_some);
        // f.of is how many clients got as far as this finding's file. One finding that fell short
        // of n turns all_reached off for good, and the wording below then says "that reached it"
        // instead of claiming all clients.
        v.all_reached = v.all_reached && static_cast<std::size_t>(f.of) == n;
    }
    for (const client& c : a.clients()) {
        // A client in no log counts only as not_in_logs, never as unfinished too, and only a
        // finished one can be not_held, as the others have no summary to compare with.
        v.unfinished += c.in_logs && !c.finished;
        v.not_in_logs += !c.in_logs;
        v.not_expected += !c.expected;
        v.not_held += c.finished && !c.held();
    }
    v.fewer_names = a.fewer_names();
    const char* reach = v.all_reached ? "" : " that reached it";
    v.says = count_of(static_cast<long>(n), "client") + ", ";
    if (v.findings == 0)
        v.says += "no findings";
    else if (v.by_some == 0)
        v.says +=
            count_of(v.findings, "finding") + ", " + (v.findings == 1 ? "" : "each ") + "seen by all" + reach;
    else
        v.says += count_of(v.findings, "finding") + " (" + std::to_string(v.by_all) + " seen by all" +
                  (v.all_reached ? "" : " that reached them") + ", " + std::to_string(v.by_some) +
                  " by some)";
    // Each entry is a clause of its own, so several can be true at once and all are told, in this
    // order.
    std::vector<std::string> why;
    if (v.by_some > 0)
        why.push_back("the clients disagree");
    if (v.unfinished > 0)
        why.push_back(count_of(v.unfinished, "client") + " did not finish");
    if (v.fewer_names > 0)
        why.push_back(count_of(v.fewer_names, "client") + " went through fewer names");
    if (v.not_in_logs > 0)
        why.push_back(count_of(v.not_in_logs, "client") + " expected and in no log");
    if (v.not_expected > 0)
        why.push_back(count_of(v.not_expected, "client") + " not expected");
    if (v.not_held > 0)
        why.push_back(count_of(v.not_held, "client") +
                      (v.not_held == 1 ? " whose lines do not add up to its summary"
                                       : " whose lines do not add up to their summaries"));
    if (a.unread_logs() > 0)
        why.push_back(count_of(a.unread_logs(), "log") + " not read");
    if (a.unread_lines() > 0)
        why.push_back(count_of(a.unread_lines(), "line") + " of the logs not read");
    if (!why.empty()) {
        // Both words carry the same status. "disagree" is kept for when differing findings are the
        // sole reason: with 2 findings seen by some and 1 client unfinished there are two reasons,
        // so the word is "incomplete", as the missing client might account for the difference.
        v.status = DISAGREE;
        v.word = v.by_some > 0 && why.size() == 1 ? "disagree" : "incomplete";
        // The first reason follows a colon and the rest semicolons, as in "3 clients, no findings:
        // 1 client did not finish; 1 log not read".
        const char* between = ": ";
        for (const auto& w : why) {
            v.says += between + w;
            between = "; ";
        }
    } else if (v.findings > 0) {
        // Reached only with by_some at 0, since a finding seen by some would have put a reason in
        // the list.
        v.status = SAME;
        v.word = "same";
        v.says += ": every client saw the same";
    } else {
        v.status = status::OK;
        v.says += ": every client finished and found nothing";
    }
    return v;
}

// Findings share a group when their words, their set of clients and the number of clients that
// reached them are all equal. The ids stand in for comparing the texts and lists themselves.
std::vector<group> groups(const account& a)
{
    std::vector<group> out;
    // The words and the clients are each held once by the account, and
    // known by where.
    std::map<std::tuple<std::uint32_t, std::uint32_t, int>, std::size_t> by;
    for (const finding& f : a.findings()) {
        // The value offered is the place the new group will take in out, so it must be read before
        // the push_back. For a key already known it is ignored and it->second gives the existing
        // place.
        auto [it, added] = by.try_emplace({f.what.id(), f.clients.id(), f.of}, out.size());
        if (added)
            out.push_back(
                {f.what, std::vector<int>(f.clients.begin(), f.clients.end()), f.of, {}, a.by_all(f)});
        std::vector<int>& indices = out[it->second].indices;
        // One file can have several findings with the same words and clients. Comparing with the
        // last index alone is enough to list the file once, because equal indices arrive next to
        // each other.
        if (indices.empty() || indices.back() != f.index)
            indices.push_back(f.index);
    }
    // The findings come by index, so each group's indices are ascending and
    // the groups come in the order of their first file.
    return out;
}

// With 6 clients of which 5 reached the file, 5 seers give "seen by all 5 that reached it" and 2
// give "seen by 2 of the 5 that reached it:" and their names. Had all 6 reached it, 2 seers would
// give "seen by 2 of 6:" and the names.
std::string seen_by(const account& a, std::span<const int> clients, int of)
{
    const std::size_t n = a.clients().size();
    const bool all_reached = static_cast<std::size_t>(of) == n;
    if (static_cast<int>(clients.size()) == of)
        return "seen by all " + std::to_string(of) + (all_reached ? "" : " that reached it");
    std::string out = "seen by " + std::to_string(clients.size()) + " of " + (all_reached ? "" : "the ") +
                      std::to_string(of) + (all_reached ? ":" : " that reached it:");
    for (int c : clients)
        out += " " + shown(a.clients()[static_cast<std::size_t>(c)].name);
    return out;
}

std::string seen_by(const account& a, std::span<const int> clients)
{
    // For callers with no count of who reached the file: every client is taken to have done so.
    return seen_by(a, clients, static_cast<int>(a.clients().size()));
}

std::string files_of(const std::vector<int>& indices)
{
    if (indices.size() == 1)
        return "file " + std::to_string(indices.front());
    return "files " + ranges(indices) + " (" + std::to_string(indices.size()) + ")";
}

void write_text(const account& a, const verdict& v)
{
    // The yardstick for how far each client came. It can be 0, in which case the line of an
    // unfinished client leaves out the "of" part.
    const std::int64_t names = a.names_finished();
    for (const client& c : a.clients()) {
        std::string line = shown(c.name) + ": ";
        if (!c.in_logs) {
            line += "expected, and in no log";
        } else if (!c.finished) {
            line += "did not finish: " + count_of(c.findings, "finding") + ", and no summary";
            if (c.reached > 0)
                line += "; at least " + std::to_string(c.reached) +
                        (names > 0 ? " of " + std::to_string(names) : "") + " names gone through";
            // The first line is shown only when the log yielded neither a finding nor progress,
            // where it is the one clue to what went wrong.
            if (c.findings == 0 && c.reached == 0 && !c.first_text.empty())
                line += "; its first line: " + shown(c.first_text);
        } else {
            // These figures are the client's own claims from its summary; what was counted from
            // its lines is added further down only when the two do not match.
            const json& s = c.summary;
            line += count_of(number(s, "names"), "name") + ", " + count_of(number(s, "files"), "file") +
                    " read, " + count_of(number(s, "blocks"), "block") + ", " +
                    count_of(number(s, "bad_blocks"), "bad block") + ", " +
                    count_of(number(s, "unreadable_blocks"), "unreadable block") + ", " +
                    count_of(number(s, "findings"), "finding") + journal_verdict(s);
            if (c.reached < names)
                line += "; " + std::to_string(c.reached) + " of " + std::to_string(names) + " names gone through";
            // The unreadable blocks are named only where they are what
            // does not add up, as most audits have none.
            if (!c.held() && number(s, "unreadable_blocks") == c.unreadable_blocks)
                line += "; its lines hold " + count_of(c.findings, "finding") + " and " +
                        count_of(c.bad_blocks, "bad block");
            else if (!c.held())
                line += "; its lines hold " + count_of(c.findings, "finding") + ", " +
                        count_of(c.bad_blocks, "bad block") + " and " +
                        count_of(c.unreadable_blocks, "unreadable block");
        }
        if (!c.expected)
            line += "; not expected";
        put(line);
    }
    // Printed whenever there are findings, even if none was seen by all, so the reader then sees
    // "0 findings" here before the groups that differ.
    if (v.findings > 0)
        put((v.all_reached ? "seen by all " + std::to_string(a.clients().size())
                           : "seen by all that reached them") +
            ": " + count_of(v.by_all, "finding"));
    std::vector<group> all = groups(a);
    // What every client saw first, then where they differ.
    for (bool common : {true, false})
        for (const group& g : all)
            if (g.all == common)
                put(seen_by(a, g.clients, g.of) + ": " + shown(g.what) + ": " + files_of(g.indices));
    put(std::string(program_invocation_short_name) + ": " + v.says);
}

void write_json(const account& a, const verdict& v)
{
    // A dump throws on invalid UTF-8 by default, and names from logs can hold any bytes; replacing
    // the bad bytes keeps the line. The indent of -1 used with it keeps each object on one line,
    // as JSON Lines needs.
    const auto replace = json::error_handler_t::replace;
    // The account's own keys; a summary's keys of the same names are left
    // out, so that no log can change what the account says of it.
    static const std::set<std::string> own = {
        "kind",     "client",    "log",           "finished",        "in_logs",
        "expected", "held",      "findings_read", "bad_blocks_read", "unreadable_blocks_read",
        "reached",  "first_line"};
    for (const client& c : a.clients()) {
        json line = {{"kind", "client"}, {"client", c.name}, {"log", c.log}, {"finished", c.finished}};
        // A summary is copied key by key after the first four keys are set, so without the filter
        // it could overwrite them. "reached" and "first_line" are barred as well, though not
        // written for a finished client, as they would pass for the account's own.
        if (c.finished) {
            for (const auto& [key, value] : c.summary.items())
                if (!own.contains(key))
                    line[key] = value;
            line["held"] = c.held();
            line["findings_read"] = c.findings;
            line["bad_blocks_read"] = c.bad_blocks;
            line["unreadable_blocks_read"] = c.unreadable_blocks;
        } else {
            // Here "findings" is the count of lines read. For a finished client that key is the
            // summary's own figure, and the count read goes under "findings_read".
            line["findings"] = c.findings;
            line["reached"] = c.reached;
            if (!c.first_text.empty())
                line["first_line"] = c.first_text;
        }
        line["in_logs"] = c.in_logs;
        line["expected"] = c.expected;
        put(line.dump(-1, ' ', false, replace));
    }
    const std::size_t n = a.clients().size();
    auto names = [&a](std::span<const int> clients) {
        // Started as an array so that an empty list is written as [] and not null.
        json out = json::array();
        for (int c : clients)
            out.push_back(a.clients()[static_cast<std::size_t>(c)].name);
        return out;
    };
    for (const finding& f : a.findings()) {
        json line = {{"kind", "finding"}, {"index", f.index}, {"seen", f.clients.size()}, {"of", f.of}};
        // The names are left out when they would be the whole list: no "clients" means every
        // client saw it, and no "not_reached" means every client got there.
        if (f.clients.size() != n)
            line["clients"] = names(f.clients);
        if (static_cast<std::size_t>(f.of) != n)
            line["not_reached"] = names(a.not_reached(f));
        line["finding"] = a.object(f);
        put(line.dump(-1, ' ', false, replace));
    }
    // "finished" is what remains once the unfinished and the absent are taken away: 5 clients with
    // 1 of each leave 3. The two counts do not overlap, so nobody is subtracted twice.
    json line = {{"kind", "verdict"},
                 {"clients", n},
                 {"finished", static_cast<long>(n) - v.unfinished - v.not_in_logs},
                 {"findings", v.findings},
                 {"seen_by_all", v.by_all},
                 {"seen_by_some", v.by_some},
                 {"all_reached", v.all_reached},
                 {"not_in_logs", v.not_in_logs},
                 {"not_expected", v.not_expected},
                 {"not_held", v.not_held},
                 {"fewer_names", v.fewer_names},
                 {"unread_logs", a.unread_logs()},
                 {"unread_lines", a.unread_lines()},
                 {"verdict", v.word},
                 {"status", v.status}};
    put(line.dump(-1, ' ', false, replace));
}

} // namespace report
