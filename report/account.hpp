// What sweepreport gathers from the logs: every client's audit, and every
// finding with the clients that saw it. Findings are matched by where they
// are in the set (index, kind, block by block, cause) and by what they say
// of it (every other key of the line but the name), never by name, so that
// clients that each audit a set of their own prefix and clients that read
// one shared set compare alike.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace report {

// Objects keep their keys in the order they were written.
using json = nlohmann::ordered_json;

// The longest line taken for one of an audit: sweepaudit's longest, a name
// of 1023 bytes in JSON's escapes and in hex, is under 9 KiB.
inline constexpr std::size_t MAX_LINE = 1 << 16;
// sweepaudit nests three deep at most (a line, its list of flips, a flip);
// a line nested deeper is no line of an audit, and is never parsed, whose
// parser and destructor recurse.
inline constexpr int MAX_DEPTH = 16;
// Lines not read are told one by one up to this many for each log, then
// counted in one line, so that a log that is no log does not flood the
// terminal.
inline constexpr long MAX_TOLD = 10;

// A text the account holds once for all the findings that share it, known
// by a number: 64 clients that each saw every block of 1000 files of 256
// blocks make 16 million findings, and a string, or a pointer to one, of
// each for each would not fit a client's memory.
class text_ref {
  public:
    text_ref() = default;
    explicit text_ref(std::uint32_t id) : id_(id) {}
    // Every text held, the empty one first.
    static std::deque<std::string>& held();
    operator const std::string&() const { return str(); }
    const std::string& str() const { return held()[id_]; }
    bool empty() const { return str().empty(); }
    const char* c_str() const { return str().c_str(); }
    bool operator==(std::string_view other) const { return str() == other; }
    bool operator==(const text_ref& other) const { return id_ == other.id_; }
    bool operator<(const text_ref& other) const { return str() < other.str(); }
    std::uint32_t id() const { return id_; }

  private:
    std::uint32_t id_ = 0;
};
inline std::string operator+(const std::string& a, const text_ref& b)
{
    return a + b.str();
}
inline std::string operator+(const char* a, const text_ref& b)
{
    return a + b.str();
}
inline std::string operator+(const text_ref& a, const std::string& b)
{
    return a.str() + b;
}
inline std::string operator+(const text_ref& a, const char* b)
{
    return a.str() + b;
}

// The clients that saw a finding, ascending, held once for all the
// findings they saw together.
class client_set {
  public:
    client_set() = default;
    explicit client_set(std::uint32_t id) : id_(id) {}
    // Every set held, the empty one first.
    static std::deque<std::vector<int>>& held();
    const int* begin() const { return held()[id_].data(); }
    const int* end() const { return begin() + size(); }
    const int* data() const { return begin(); }
    std::size_t size() const { return held()[id_].size(); }
    int front() const { return held()[id_].front(); }
    int operator[](std::size_t i) const { return held()[id_][i]; }
    operator std::span<const int>() const { return held()[id_]; }
    std::uint32_t id() const { return id_; }

  private:
    std::uint32_t id_ = 0;
};

// One client: its summary, when its log has one.
struct client {
    std::string name;
    std::string log;                    // the log its lines came from; empty for a client in none
    long log_number = 0;                // which of the logs named that was
    bool finished = false;              // its audit wrote its summary
    bool in_logs = true;                // false: expected, and not one line of it in the logs
    bool expected = true;               // among the clients expected, or none were named
    json summary;                       // that summary, as written
    std::int64_t findings = 0;          // finding lines read for it
    std::int64_t bad_blocks = 0;        // the blocks of its bad findings read
    std::int64_t unreadable_blocks = 0; // and of its read_error findings
    // The names its audit went through, as far as its lines tell: the
    // summary's, or for an audit that did not finish the most its progress
    // lines and the indices of its findings vouch for.
    std::int64_t reached = 0;
    long summary_line = 0;
    bool told_after_summary = false;
    std::string first_text; // its first line that was not JSON, for a client with no other
    // The name it gave each file it has findings of, by index, and the
    // name's bytes in hex where JSON cannot hold them.
    std::vector<std::pair<text_ref, text_ref>> file_names;

    // Whether its summary holds what its lines hold.
    [[nodiscard]] bool held() const;
};

// One finding, as every client that saw it saw it: a run of blocks that
// each of those clients saw alike, or a finding about the whole file.
struct finding {
    std::int64_t first = -1; // its first block, where it has blocks
    std::int64_t count = 0;  // the blocks it spans
    int index = 0;
    int of = 0; // how many clients reached its file: those that saw it, and the others that went past it
    text_ref kind;
    text_ref cause;         // cause, errno or type: what it is about
    text_ref what;          // the finding for people, without the file
    client_set clients;     // who saw it, in the order of the clients
    std::uint32_t said = 0; // what its clients said of it, for account::object
};

class account {
  public:
    // Names the clients expected; a client of the logs not among them, and
    // one of them with no line in the logs, leave the account not whole.
    void expect(const std::vector<std::string>& names);

    // Reads one log; tells on standard error what it cannot read, and goes
    // on. False when the log itself could not be read.
    bool read_log(const std::string& path);

    // Matches the findings block by block, sorts the clients by name
    // (numbers in names by value) and the findings by place, once every log
    // is read.
    void close();

    const std::vector<client>& clients() const { return clients_; }
    // By index, then block; a finding stays where it is.
    const std::deque<finding>& findings() const { return findings_; }
    // Finding f in sweepaudit's shape, named as the first client that saw
    // it named its file.
    json object(const finding& f) const;
    // Lines of the logs that were not a JSON object, tagged or not, or that
    // could not be taken for their client.
    long unread_lines() const { return unread_lines_; }
    long unread_logs() const { return unread_logs_; }
    // The logs of which anything could be read.
    long logs() const { return logs_; }
    // Whether every client that reached its file saw finding f.
    bool by_all(const finding& f) const { return static_cast<int>(f.clients.size()) == f.of; }
    bool all_finished() const;
    // The most names a finished client went through: how many the set has.
    std::int64_t names_finished() const;
    // The finished clients that went through fewer names than that (an
    // audit given --files): the files past them are not theirs to see.
    long fewer_names() const;
    // The most blocks a file of the set has, from what the clients said.
    std::int64_t blocks_per_file() const;
    // How many names each client went through (the largest).
    int names() const;
    // The clients that did not reach the file of f, nor saw it.
    std::vector<int> not_reached(const finding& f) const;
    // A number the clients said of f (blocks, expected), or -1.
    std::int64_t said_number(const finding& f, const char* key) const;

  private:
    struct log_state;
    // Takes one line of a log: whole, or its last, without a newline.
    void read_line(std::string_view text, bool whole, long line, log_state& log);
    // The client whose line this is; -1 when it is to be left out.
    int client_of(const std::string& name, const std::string& log, long line);
    void take(int who, json&& object, log_state& log, long line);
    // Counts a line not read, and tells why while the log has told fewer
    // than MAX_TOLD.
    [[gnu::format(printf, 4, 5)]] void unread(log_state& log, long line, const char* format, ...);
    bool reached(const client& c, const finding& f) const;
    void match();
    text_ref intern(std::string_view text);
    client_set intern(const std::vector<int>& clients);

    // One finding line of one client, cut where what it says of its blocks
    // changes from block to block: what it says is one of said_.
    struct sighting {
        std::int64_t first;
        std::int64_t count;
        std::uint32_t said;
        std::int32_t client;
    };
    // What clients said of findings: kind, the key of its first block,
    // that of its cause, the cause, and all else it said, as sorted JSON.
    struct saying {
        std::string kind;
        std::string place_key;
        std::string cause_key;
        std::string cause;
        std::string detail;
    };

    std::vector<client> clients_;
    std::unordered_map<std::string, int> by_name_;
    std::set<std::pair<std::string, long>> told_again_; // client, log number
    std::deque<finding> findings_;
    std::vector<std::vector<sighting>> sightings_; // by index
    std::unordered_map<std::string, std::uint32_t> said_ids_;
    std::vector<saying> said_;
    std::unordered_map<std::string_view, std::uint32_t> text_ids_;
    std::map<std::vector<int>, std::uint32_t> client_set_ids_;

    bool expecting_ = false;
    long unread_lines_ = 0;
    long unread_logs_ = 0;
    long logs_ = 0;        // logs read, whole or in part
    long current_log_ = 0; // the number of the log being read
};

// "0-4, 7, 9-999": the indices, ascending, with runs joined.
std::string ranges(const std::vector<int>& indices);

} // namespace report
