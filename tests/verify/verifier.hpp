// What the verifier tests share: a scratch directory holding one set, runs
// of a verifier on it, and the checks of the short-read stop.
#pragma once

#include "kit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace verifier {

inline const std::string SINGLE = "sweepverify";
inline const std::string PAIR = "sweepverifypair";
inline const std::string USAGE_LINE = "usage: check <filename>\n";

class set_test : public testing::Test {
  protected:
    kit::temp_dir dir;
    std::string prefix = dir / "f";

    std::string file(int index) const { return prefix + std::to_string(index); }

    // File `index` of `blocks` patterned blocks, the listed blocks damaged.
    void make(int index, std::int64_t blocks, std::initializer_list<std::int64_t> damaged = {}) const
    {
        kit::write_patterned(file(index), blocks);
        for (std::int64_t b : damaged)
            kit::mark_block(file(index), b);
    }

    kit::result verify(const std::string& program, const kit::run_options& options = {}) const
    {
        return kit::run_kit(program, {prefix}, options);
    }
};

// Runs with the working directory, standard output or standard error set.
inline kit::run_options in_dir(const std::string& cwd)
{
    kit::run_options options;
    options.cwd = cwd;
    return options;
}

inline kit::run_options stdout_to(const std::string& path)
{
    kit::run_options options;
    options.stdout_path = path;
    return options;
}

inline kit::run_options stderr_to(const std::string& path)
{
    kit::run_options options;
    options.stderr_path = path;
    return options;
}

inline void expect_silent_success(const kit::result& r)
{
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
}

// The BAD BLOCK lines for these values, in order.
inline std::string bad_blocks(std::initializer_list<std::int64_t> values)
{
    std::string all;
    for (std::int64_t v : values)
        all += kit::bad_block_line(v);
    return all;
}

// Block numbers as test output shows them: {4, 5}.
inline std::string listed(const std::vector<std::int64_t>& blocks)
{
    std::string text = "{";
    for (std::size_t i = 0; i < blocks.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(blocks[i]);
    return text + "}";
}

// A run that wrote `reported` and then stopped on a short read of `name` at
// block `block` with one diagnostic quoting `condition`.
inline void expect_short_read_stop(const kit::result& r, const std::string& program,
                                   const std::string& reported, const std::string& name, std::int64_t block,
                                   const std::string& condition)
{
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.err.substr(0, reported.size()), reported) << r.err;
    std::string diagnostic = r.err.substr(reported.size());
    ASSERT_FALSE(diagnostic.empty()) << "no diagnostic after the reports";
    EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << "not one line: " << diagnostic;
    EXPECT_EQ(diagnostic.rfind(program + ": ", 0), 0u) << diagnostic;
    EXPECT_NE(diagnostic.find(name), std::string::npos) << diagnostic;
    EXPECT_TRUE(kit::names_block(diagnostic, block)) << "block " << block << " not named: " << diagnostic;
    EXPECT_NE(diagnostic.find(condition), std::string::npos) << diagnostic;
}

} // namespace verifier
