// What the audit tests share: a scratch set, runs of sweepaudit on it, and
// the lines it must give back.
#pragma once

#include "kit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace audit_test {

inline const std::string USAGE_LINE = "usage: sweepaudit [--json] [--files N] [--blocks N] [--dump DIR] [--generation G] [--journal FILE] [--streams N] <prefix>\n";

// The summary line of a human report.
inline std::string summary(int names, int files, std::int64_t blocks, std::int64_t bad,
                           std::int64_t unreadable, std::int64_t findings)
{
    auto counted = [](std::int64_t n, const std::string& what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return "sweepaudit: " + counted(names, "name") + ", " + counted(files, "file") + " read, " +
           counted(blocks, "block") + ", " + counted(bad, "bad block") + ", " +
           counted(unreadable, "unreadable block") + ", " + counted(findings, "finding") + "\n";
}

class set_test : public testing::Test {
  protected:
    kit::temp_dir dir;
    std::string prefix = dir / "f";

    std::string file(int index) const { return prefix + std::to_string(index); }

    // Files 0 to count - 1 of `blocks` patterned blocks each.
    void make(int count, std::int64_t blocks) const
    {
        for (int j = 0; j < count; ++j)
            kit::write_patterned(file(j), blocks);
    }

    kit::result audit(std::vector<std::string> options, const kit::run_options& run = {}) const
    {
        options.push_back(prefix);
        return kit::run_kit("sweepaudit", options, run);
    }
};

} // namespace audit_test
