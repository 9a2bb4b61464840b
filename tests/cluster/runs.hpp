// What the tests of the kit on a real cluster share: runs bounded by the
// test, how long things took, and what a run said, for a failure's message.
#pragma once

#include "cluster.hpp"
#include "kit.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace cluster {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Every run of the kit on a cluster is bounded by the test: a server gone
// for good must fail the test, not hang it.
inline kit::result run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    kit::run_options options;
    options.timeout = limit;
    return kit::run_kit(program, args, options);
}

inline std::string told(const kit::result& r)
{
    return "stdout: " + r.out.substr(0, 400) + "\nstderr: " + r.err.substr(0, 400) +
           "\nstatus: " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "");
}

inline int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const auto& l : kit::split_lines(text))
        n += l + "\n" == line;
    return n;
}

// Running, or stopped: anything but gone or a zombie waiting for its parent.
inline bool alive(pid_t pid)
{
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

} // namespace cluster
