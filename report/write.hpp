// The account, written: as text for people, as JSON Lines for dashboards,
// and as one HTML page with a map of the damage.
#pragma once

#include "account.hpp"

#include <span>
#include <string>
#include <vector>

namespace report {

// Statuses of sweepreport, beside the kit's own (program.hpp).
inline constexpr int SAME = 5;     // findings, and every client saw the same ones
inline constexpr int DISAGREE = 7; // the clients disagree, some did not finish, or input was not read

// What the account comes to.
struct verdict {
    long findings = 0;
    long by_all = 0; // seen by every client that reached its file
    long by_some = 0;
    bool all_reached = true; // every client reached the file of every finding
    long unfinished = 0;
    long fewer_names = 0; // finished clients that went through fewer names than the set has
    long not_in_logs = 0;  // expected, and no line of them in the logs
    long not_expected = 0; // in the logs, and not among those expected
    long not_held = 0;     // whose summary their lines do not add up to
    int status = 0;
    const char* word = "clean"; // clean, same, disagree, incomplete
    std::string says;           // the verdict line, after "sweepreport: "
};
verdict judge(const account& a);

// Findings alike in what they are and who saw them, over many files: a
// band at one block across the set is one group.
struct group {
    std::string what;
    std::vector<int> clients;
    int of = 0; // the clients that reached those files
    std::vector<int> indices;
    bool all = false;
};
std::vector<group> groups(const account& a);

// "seen by all 3" or "seen by 2 of 3: node01 node03", names as they are;
// "seen by all 2 that reached it" or "seen by 1 of the 2 that reached it:
// node01" when of, the clients that reached the file, are not all.
std::string seen_by(const account& a, std::span<const int> clients, int of);
std::string seen_by(const account& a, std::span<const int> clients);
// "file 7" or "files 0-999 (1000)".
std::string files_of(const std::vector<int>& indices);

void write_text(const account& a, const verdict& v);
void write_json(const account& a, const verdict& v);
// False, with errno set, when the page could not be written whole; an
// earlier page at path is then left as it was.
[[nodiscard]] bool write_html(const account& a, const verdict& v, const std::string& path);

// Why the page may not be written to path, when it may not: a page only
// ever replaces an earlier page, and never a log, whatever its name.
struct refusal {
    std::string why; // empty: it may
    int err = 0;     // the error that left it unknown, if any
};
refusal refuse_page(const std::string& path, std::span<char* const> logs);

} // namespace report
