// What the tests of the kit on a real cluster share: runs bounded by the
// test, how long things took, and what a run said, for a failure's message.
#pragma once

#include "cluster.hpp"
#include "kit.hpp"
#include "markdown.hpp"
#include "program.hpp"

#include <gtest/gtest.h>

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

// What one program says of a damaged set: a row of a table that each test
// of a fault runs through expect_each.
struct program_case {
    const char* program;
    std::vector<std::string> args; // "PREFIX" and "NAME" stand for the set's prefix and f1's name
    std::string out;               // "PREFIX" and "NAME" as in args
    std::string err;
    int status;
};

inline std::string with_names(const std::string& text, const std::string& prefix)
{
    return kit::replace_all(kit::replace_all(text, "PREFIX", prefix), "NAME", prefix + "1");
}

// Runs each program in turn, in order, on the set at prefix.
inline void expect_each(const std::vector<program_case>& cases, const std::string& prefix)
{
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(with_names(a, prefix));
        auto r = run(c.program, args);
        EXPECT_EQ(r.out, with_names(c.out, prefix)) << c.program;
        EXPECT_EQ(r.err, with_names(c.err, prefix)) << c.program;
        EXPECT_EQ(r.status, c.status) << c.program;
    }
}

// Running, or stopped: anything but gone or a zombie waiting for its parent.
inline bool alive(pid_t pid)
{
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The damage cycle across two clients of one file system: the writer's
// client fills a set of 1000 files of 4 blocks in dir and damages it, the
// reader's, which read the whole set just before, verifies it; then once
// more, with sweepdrop on the reader before its sweep. Every damaged block
// must be reported both times.
inline void expect_cycle_seen_across_clients(const std::string& writer, const std::string& reader)
{
    auto r = run("sweepfill", {writer, "4"});
    ASSERT_EQ(r.status, status::OK) << r.err;

    r = run("sweepverify", {reader});
    ASSERT_EQ(r.out + r.err, "") << "before the damage";
    r = run("sweepdamage", {writer, "1"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    r = run("sweepverify", {reader});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kit::lines(kit::bad_block_line(1), 1000));
    EXPECT_EQ(r.status, status::OK);

    r = run("sweepdamage", {writer, "3"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    r = run("sweepdrop", {reader});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status::OK);
    r = run("sweepverify", {reader});
    EXPECT_EQ(count_lines(r.err, kit::bad_block_line(1)), 1000) << "after sweepdrop";
    EXPECT_EQ(count_lines(r.err, kit::bad_block_line(3)), 1000) << "after sweepdrop";
}

// The ```sh blocks of the README's "### On NAME" part of the section on
// testing the device, as a test runs them.
inline std::vector<std::string> readme_blocks(const std::string& name)
{
    std::string section = kit::readme_section("Testing the device, not the page cache");
    auto at = section.find("\n### On " + name + "\n");
    if (at == std::string::npos)
        return {};
    auto end = section.find("\n### ", at + 1);
    return kit::fenced_blocks(section.substr(at, end == std::string::npos ? std::string::npos : end - at), "sh");
}

// A line of a block without its comment and the blanks around it.
inline std::string command_of(const std::string& line)
{
    std::string c = line.substr(0, line.find(" #"));
    while (!c.empty() && (c.back() == ' ' || c.back() == '\n'))
        c.pop_back();
    return c;
}

} // namespace cluster
