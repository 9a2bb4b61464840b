// What sweepaudit --json must write for a set, worked out from the rules of
// the audit alone (every name accounted for, the causes tried in their
// order, runs merged, the size told last), with no code of the program's.
#pragma once

#include "set_model.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace model {

struct audit_options {
    int files = 1000;
    std::optional<std::int64_t> blocks;

    // The command line that asks for this audit of prefix.
    std::vector<std::string> arguments(const std::string& prefix) const;
};

struct audit_outcome {
    kit::result expected;
    std::map<std::string, int> findings; // by kind, and by cause for bad runs ("bad marker")
};

audit_outcome audit(const set_contents& set, const std::string& prefix, const audit_options& options);

} // namespace model
