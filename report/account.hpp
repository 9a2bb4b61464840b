// What sweepreport gathers from the logs: every client's audit, and every
// finding with the clients that saw it. Findings are matched by where they
// are in the set (index, kind, blocks, cause), never by name, so that
// clients that each audit a set of their own prefix and clients that read
// one shared set compare alike.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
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

// One client: its summary, when its log has one.
struct client {
    std::string name;
    std::string log;           // the log its lines came from
    long log_number = 0;       // which of the logs named that was
    bool finished = false;     // its audit wrote its summary
    json summary;              // that summary, as written
    std::int64_t findings = 0; // finding lines read for it
    long summary_line = 0;
    bool told_after_summary = false;
};

// One finding, as every client that saw it saw it.
struct finding {
    int index = 0;
    std::string kind;
    std::int64_t first = -1;  // its first block, where it has blocks
    std::int64_t count = 0;   // the blocks it spans
    std::string cause;        // cause, errno or type: what it is about
    std::string what;         // the finding for people, without the file
    json object;              // as the first client that saw it wrote it
    std::vector<int> clients; // who saw it, in the order their lines came
};

class account {
  public:
    // Reads one log; tells on standard error what it cannot read, and goes
    // on. False when the log itself could not be read.
    bool read_log(const std::string& path);

    // Sorts the clients by name (numbers in names by value) and the
    // findings by place, once every log is read.
    void close();

    const std::vector<client>& clients() const { return clients_; }
    const std::vector<finding>& findings() const { return findings_; }
    // Lines of the logs that were not a JSON object, tagged or not, or that
    // could not be taken for their client.
    long unread_lines() const { return unread_lines_; }
    long unread_logs() const { return unread_logs_; }
    // The logs of which anything could be read.
    long logs() const { return logs_; }
    // Whether every client saw finding f.
    bool by_all(const finding& f) const { return f.clients.size() == clients_.size(); }
    bool all_finished() const;
    // The most blocks a file of the set has, from what the clients said.
    std::int64_t blocks_per_file() const;
    // How many names each client went through (the largest).
    int names() const;

  private:
    // Takes one line of a log: whole, or its last, without a newline.
    void read_line(std::string_view text, bool whole, long line, const std::string& path,
                   const std::string& own, long& objects);
    // The client whose line this is; -1 when it is to be left out.
    int client_of(const std::string& name, const std::string& log, long line);
    void take(int who, json&& object, const std::string& log, long line);

    std::vector<client> clients_;
    std::unordered_map<std::string, int> by_name_;
    std::set<std::pair<std::string, long>> told_again_; // client, log number
    std::vector<finding> findings_;
    std::unordered_map<std::string, std::size_t> by_place_;
    long unread_lines_ = 0;
    long unread_logs_ = 0;
    long logs_ = 0;        // logs read, whole or in part
    long current_log_ = 0; // the number of the log being read
};

// "0-4, 7, 9-999": the indices, ascending, with runs joined.
std::string ranges(const std::vector<int>& indices);

} // namespace report
