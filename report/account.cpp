#include "account.hpp"

#include "count.hpp"
#include "pattern.hpp"
#include "program.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

namespace report {

// Canonical JSON: keys sorted, so that what two clients say of a block
// compares as text whatever order their keys came in.
using sorted_json = nlohmann::json;

namespace {

// A log of one client is named after it: "logs/node01.json" is node01's.
std::string client_of_path(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// The engines put the host and ": " (pdsh, srun --label, which pads task
// numbers with spaces) or a TAB (GNU parallel --tag) before each line.
// Returns whether the line is JSON, tagged or not; tag is empty for an
// untagged line.
bool split_tag(std::string_view line, std::string_view& tag, std::string_view& body)
{
    std::size_t brace = line.find('{');
    if (brace == std::string_view::npos)
        return false;
    body = line.substr(brace);
    tag = {};
    if (brace == 0)
        return true;
    std::string_view before = line.substr(0, brace);
    if (before.ends_with(": "))
        before.remove_suffix(2);
    else if (before.ends_with('\t'))
        before.remove_suffix(1);
    else
        return false;
    before.remove_prefix(std::min(before.find_first_not_of(' '), before.size()));
    if (before.empty())
        return false;
    tag = before;
    return true;
}

// The host of a line that is no JSON, as an engine tagged it: what a host
// whose audit never ran says, "node02: sh: sweepaudit: not found". Empty
// when the line has no tag of one word.
std::string_view text_tag(std::string_view line, std::string_view& rest)
{
    std::size_t end = std::min(line.find(": "), line.find('\t'));
    if (end == std::string_view::npos)
        return {};
    std::string_view tag = line.substr(0, end);
    tag.remove_prefix(std::min(tag.find_first_not_of(' '), tag.size()));
    if (tag.empty() || tag.find(' ') != std::string_view::npos)
        return {};
    rest = line.substr(end + (line[end] == '\t' ? 1 : 2));
    return tag;
}

// Whether the line nests objects and arrays deeper than MAX_DEPTH, outside
// its strings.
bool too_deep(std::string_view line)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : line) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MAX_DEPTH)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

template <class Json>
std::int64_t number(const Json& object, const char* key, std::int64_t otherwise = -1)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->template get<std::int64_t>() : otherwise;
}

template <class Json>
std::string text(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// No file holds more blocks than an off_t can count bytes of; a log that
// says otherwise would make the map's sums overflow.
constexpr std::int64_t MOST_BLOCKS = INT64_MAX / static_cast<std::int64_t>(pattern::BLOCK_SIZE);

// The keys of sweepaudit's lines, by what they must hold.
constexpr const char* BLOCK_NUMBERS[] = {"first", "block", "count", "blocks", "expected"};
constexpr const char* COUNTS[] = {"bytes", "at_open", "words", "bits", "sectors", "unlisted"};
constexpr const char* INTEGERS[] = {"holds"};
constexpr const char* TEXTS[] = {"name", "name_hex", "cause", "errno", "type"};
constexpr const char* SUMMARY_COUNTS[] = {"names",   "files", "blocks", "bad_blocks", "unreadable_blocks",
                                          "findings"};
// What a finding is about, in the order they are looked for.
constexpr const char* CAUSE_KEYS[] = {"cause", "errno", "type"};
// The keys of what a finding says of its blocks, in the order sweepaudit
// writes them; keys it does not write yet come after, in order of name.
constexpr const char* DETAIL_ORDER[] = {"holds",   "words",         "bits",        "flips",
                                        "sectors", "wrong_sectors", "first_wrong", "unlisted",
                                        "bytes",   "at_open",       "blocks",      "expected"};

// The value of a key as a diagnostic shows it: its JSON, cut short.
std::string shown_value(const json& value)
{
    std::string out = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (out.size() > 40)
        out = out.substr(0, 40) + "...";
    return out;
}

// Why a line's value for key is not of the shape sweepaudit writes, or
// nothing when it is, or when the key is not one of sweepaudit's.
const char* wrong_shape(std::string_view key, const json& value)
{
    const auto in = [key](const auto& keys) {
        return std::any_of(std::begin(keys), std::end(keys), [key](const char* k) { return key == k; });
    };
    const bool block = in(BLOCK_NUMBERS);
    if (in(TEXTS))
        return value.is_string() ? nullptr : "not a string";
    if (!block && !in(COUNTS) && !in(INTEGERS))
        return nullptr;
    // What a block of a stamped set holds is where it came from: an object.
    if (key == "holds" && value.is_object())
        return nullptr;
    if (!value.is_number_integer())
        return "not a whole number";
    if (in(INTEGERS))
        return nullptr;
    if (value.is_number_unsigned())
        return block && value.get<std::uint64_t>() > static_cast<std::uint64_t>(MOST_BLOCKS)
                   ? "out of the range of any file"
                   : nullptr;
    const std::int64_t n = value.get<std::int64_t>();
    if (block)
        return n < 0 || n > MOST_BLOCKS ? "out of the range of any file" : nullptr;
    return n < 0 ? "below 0" : nullptr;
}

// "5 (1)" or "1-2 (2)", as sweepaudit writes a run.
std::string run_of(std::int64_t first, std::int64_t count)
{
    char out[64];
    pattern::put_run(out, first, count);
    return out;
}

std::string count_of(std::int64_t n, const char* word)
{
    return std::to_string(n) + " " + word + plural(n);
}

// One place of a bitflips or torn run's list: its block, and the word or
// sector.
bool place_of(const sorted_json& p, const char* at, std::int64_t& block)
{
    if (!p.is_object() || number(p, "block", INT64_MIN) == INT64_MIN || number(p, at, INT64_MIN) == INT64_MIN)
        return false;
    block = number(p, "block");
    return true;
}

// A stamped block's origin with its block put back from the run's shift,
// in the order sweepaudit writes it.
void holds_in_order(sorted_json& holds, std::int64_t first)
{
    sorted_json o = sorted_json::object();
    for (const char* k : {"set", "file"})
        if (holds.contains(k))
            o[k] = holds[k];
    o["block"] = first + number(holds, "shift");
    for (auto& [k, v] : holds.items())
        if (k != "set" && k != "file" && k != "shift")
            o[k] = v;
    holds = std::move(o);
}

// What a block of a stamped set holds, as sweepaudit words it: ", generation
// 1 of 2" for one of an older or newer write, ", holds file 5 block 1
// generation 2" for one of another place (the set named when another's).
std::string stamped_words(const std::string& cause, std::int64_t first, std::int64_t count,
                          const sorted_json& holds, std::int64_t expected)
{
    const std::int64_t generation = number(holds, "generation");
    if (cause == "stale")
        return ", generation " + std::to_string(generation) + " of " + std::to_string(expected);
    if (cause == "ahead")
        return ", generation " + std::to_string(generation) + ", expected " + std::to_string(expected);
    std::string out = ", holds ";
    if (cause == "foreign")
        out += "set " + text(holds, "set") + " ";
    const std::int64_t block = first + number(holds, "shift");
    out += "file " + std::to_string(number(holds, "file")) +
           (count == 1 ? " block " + std::to_string(block)
                       : " blocks " + std::to_string(block) + "-" + std::to_string(block + count - 1));
    return out + " generation " + std::to_string(generation);
}

// What a finding says of its blocks, in sweepaudit's words: ", holds 7",
// ", 1 word, 1 bit: block 5 word 3 xor 0x00000010". A key this program
// does not know is said as ", KEY VALUE".
std::string detail_words(const std::string& cause, std::int64_t first, std::int64_t count, sorted_json detail)
{
    std::string out;
    if (std::int64_t shift = number(detail, "shift", INT64_MIN); shift != INT64_MIN && cause == "misplaced") {
        out += ", holds " + std::to_string(first + shift);
        if (count > 1)
            out += " to " + std::to_string(first + shift + count - 1);
        detail.erase("shift");
    }
    if (auto holds = detail.find("holds"); holds != detail.end() && holds->is_object() && first >= 0) {
        out += stamped_words(cause, first, count, *holds, number(detail, "expected_generation"));
        detail.erase("holds");
        detail.erase("expected_generation");
    }
    auto list = [&](const char* key, const char* at, auto&& one) {
        auto it = detail.find(key);
        if (it == detail.end() || !it->is_array())
            return false;
        std::int64_t block = 0;
        for (const auto& p : *it)
            if (!place_of(p, at, block))
                return false;
        const char* between = "";
        for (const auto& p : *it) {
            out += between;
            out += one(p);
            between = ",";
        }
        detail.erase(key);
        return true;
    };
    const std::int64_t words = number(detail, "words", INT64_MIN);
    const std::int64_t bits = number(detail, "bits", INT64_MIN);
    const std::int64_t sectors = number(detail, "sectors", INT64_MIN);
    if (cause == "bitflips" && words >= 0 && bits >= 0) {
        out += ", " + count_of(words, "word") + ", " + count_of(bits, "bit") + ":";
        detail.erase("words");
        detail.erase("bits");
        list("flips", "word", [](const sorted_json& p) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08" PRIx32, static_cast<std::uint32_t>(number(p, "xor", 0)));
            return " block " + std::to_string(number(p, "block")) + " word " +
                   std::to_string(number(p, "word")) + " xor " + hex;
        });
    } else if (cause == "torn" && sectors >= 0) {
        out += ", " + count_of(sectors, "sector") + ":";
        detail.erase("sectors");
        list("wrong_sectors", "sector", [](const sorted_json& p) {
            return " block " + std::to_string(number(p, "block")) + " sector " +
                   std::to_string(number(p, "sector"));
        });
    } else if (auto it = detail.find("first_wrong");
               cause == "other" && words >= 0 && it != detail.end() && it->is_object()) {
        out += ", " + count_of(words, "word") + ": first wrong block " +
               std::to_string(number(*it, "block")) + " word " + std::to_string(number(*it, "word")) +
               " expected " + std::to_string(number(*it, "expected")) + " found " +
               std::to_string(number(*it, "found"));
        detail.erase("words");
        detail.erase("first_wrong");
    }
    if (std::int64_t more = number(detail, "unlisted", INT64_MIN); more >= 0) {
        out += ", and " + std::to_string(more) + " more";
        detail.erase("unlisted");
    }
    for (const auto& [key, value] : detail.items())
        out += ", " + key + " " + value.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
    return out;
}

// The finding in sweepaudit's words, without its file.
std::string describe(const std::string& kind, const std::string& cause_key, const std::string& cause,
                     std::int64_t first, std::int64_t count, sorted_json detail)
{
    if (first >= 0 && count >= 1) {
        std::string what = kind == "bad"            ? "bad block"
                           : kind == "lost"         ? "acknowledged write lost: bad block"
                           : kind == "read_error"   ? "unreadable block"
                           : kind == "intermittent" ? "intermittent read error, block"
                                                    : kind + " block";
        what += std::string(plural(count)) + " " + run_of(first, count);
        if (!cause.empty())
            what += ": " + cause;
        else if (!cause_key.empty())
            what += ": " + cause_key + " \"\"";
        return what + detail_words(cause, first, count, std::move(detail));
    }
    auto take = [&detail](const char* key) {
        std::int64_t n = number(detail, key);
        detail.erase(key);
        return n;
    };
    std::string what;
    const std::int64_t bytes = number(detail, "bytes");
    const std::int64_t at_open = number(detail, "at_open");
    if (kind == "missing") {
        what = "missing";
    } else if (kind == "lost" && cause == "missing") {
        what = "acknowledged write lost: missing";
    } else if (kind == "open_error" && !cause.empty()) {
        what = "open error: " + cause;
    } else if (kind == "special" && !cause.empty()) {
        what = "special file: " + cause;
    } else if (kind == "not_whole" && bytes >= 0) {
        what = "size " + std::to_string(take("bytes")) + " bytes: not whole blocks";
    } else if (kind == "length" && number(detail, "blocks") >= 0 && number(detail, "expected") >= 0) {
        std::int64_t blocks = take("blocks");
        what = "length " + std::to_string(blocks) + " block" + plural(blocks) + ": expected " +
               std::to_string(take("expected"));
    } else if (kind == "ended_early" && bytes >= 0 && at_open >= 0) {
        what = "read ended early: " + std::to_string(take("bytes")) + " of " +
               std::to_string(take("at_open")) + " bytes";
    } else if (kind == "size_changed" && bytes >= 0 && at_open >= 0) {
        what = "size changed while read: " + std::to_string(take("at_open")) + " bytes at open, " +
               std::to_string(take("bytes")) + " after";
    } else {
        // A kind this report does not know by name: its kind and what it
        // is about, then what else it says.
        what = kind;
        if (!cause_key.empty())
            what += ": " + cause_key + " " + cause;
    }
    if (detail.empty())
        return what;
    std::string rest = detail_words(cause, -1, 0, std::move(detail));
    return what + (what == kind && cause_key.empty() ? ":" + rest.substr(1) : rest);
}

// Names in order with their numbers by value: node2 before node10, task 9
// before task 10.
bool natural_less(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            std::string_view da = std::string_view(a).substr(i, ie - i);
            std::string_view db = std::string_view(b).substr(j, je - j);
            da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
            db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
            if (da.size() != db.size())
                return da.size() < db.size();
            if (da != db)
                return da < db;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

} // namespace

std::deque<std::string>& text_ref::held()
{
    static std::deque<std::string> texts(1);
    return texts;
}

std::deque<std::vector<int>>& client_set::held()
{
    static std::deque<std::vector<int>> sets(1);
    return sets;
}

bool client::held() const
{
    // An audit's summary counts every finding line it wrote and every bad
    // and unreadable block of them; a log that lost lines, or a summary put
    // there by hand, does not add up.
    return finished && number(summary, "findings", 0) == findings &&
           number(summary, "bad_blocks", 0) == bad_blocks &&
           number(summary, "unreadable_blocks", 0) == unreadable_blocks;
}

struct account::log_state {
    log_state(const std::string& p, std::string o) : path(p), own(std::move(o)) {}
    const std::string& path;
    std::string own;
    long objects = 0;    // JSON objects read
    bool tagged = false; // one of them was tagged: a merged log
    long told = 0;       // lines not read and told
    long untold = 0;     // and not told
    // The hosts of the lines that were not JSON, each with its first such
    // line; kept for so many hosts at most.
    std::vector<std::pair<std::string, std::string>> texts;
    std::unordered_set<std::string> text_hosts;
    std::string own_text; // the first line of the log that was not JSON
};

void account::unread(log_state& log, long line, const char* format, ...)
{
    ++unread_lines_;
    if (log.told == MAX_TOLD) {
        ++log.untold;
        return;
    }
    ++log.told;
    char why[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    diag(0, "%s: line %ld: %s", log.path.c_str(), line, why);
}

void account::expect(const std::vector<std::string>& names)
{
    expecting_ = true;
    for (const std::string& name : names) {
        auto [it, added] = by_name_.try_emplace(name, static_cast<int>(clients_.size()));
        if (!added)
            continue;
        clients_.emplace_back();
        clients_.back().name = name;
        clients_.back().in_logs = false;
    }
}

int account::client_of(const std::string& name, const std::string& log, long line)
{
    auto [it, added] = by_name_.try_emplace(name, static_cast<int>(clients_.size()));
    if (added) {
        clients_.emplace_back();
        clients_.back().name = name;
        clients_.back().expected = !expecting_;
    }
    client& c = clients_[static_cast<std::size_t>(it->second)];
    if (!c.in_logs || added) {
        c.in_logs = true;
        c.log = log;
        c.log_number = current_log_;
        return it->second;
    }
    if (c.log_number != current_log_) {
        // Told once for each log that has it again.
        if (told_again_.emplace(name, current_log_).second)
            diag(0, "%s: line %ld: client %s is in %s already; its lines here are left out", log.c_str(),
                 line, name.c_str(), c.log.c_str());
        return -1;
    }
    if (c.finished) {
        if (!c.told_after_summary)
            diag(
                0,
                "%s: line %ld: client %s again after its summary at line %ld; its lines from here are left out",
                log.c_str(), line, name.c_str(), c.summary_line);
        c.told_after_summary = true;
        return -1;
    }
    return it->second;
}

void account::take(int who, json&& object, log_state& log, long line)
{
    client& c = clients_[static_cast<std::size_t>(who)];
    const std::string kind = text(object, "kind");
    if (kind == "summary" || kind == "progress") {
        const char* what = kind == "summary" ? "summary" : "progress line";
        for (const char* k : SUMMARY_COUNTS) {
            auto it = object.find(k);
            if (it != object.end() &&
                (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))) {
                unread(log, line, "not a %s of sweepaudit --json (%s %s: not a whole number 0 or more)", what,
                       k, shown_value(*it).c_str());
                return;
            }
        }
        const std::int64_t names = std::min<std::int64_t>(number(object, "names", 0), pattern::SET_SIZE);
        if (kind == "progress") {
            c.reached = std::max(c.reached, names);
            return;
        }
        c.finished = true;
        c.summary_line = line;
        // An audit of fewer names (--files) went through those only; a
        // summary that does not say is taken to have gone through them all.
        c.reached = object.contains("names") ? names : pattern::SET_SIZE;
        c.summary = std::move(object);
        return;
    }
    const std::int64_t index = number(object, "index");
    if (kind.empty() || index < 0 || index >= pattern::SET_SIZE) {
        unread(log, line, "not a finding of sweepaudit --json (no kind, or no index 0 to %d)",
               pattern::SET_SIZE - 1);
        return;
    }
    for (const auto& [key, v] : object.items())
        if (const char* why = wrong_shape(key, v)) {
            unread(log, line, "not a finding of sweepaudit --json (%s %s: %s)", key.c_str(),
                   shown_value(v).c_str(), why);
            return;
        }
    ++c.findings;
    if (kind == "bad" || kind == "lost")
        c.bad_blocks += number(object, "count", 0);
    else if (kind == "read_error")
        c.unreadable_blocks += number(object, "count", 0);
    // The audit goes through the names in order, and tells the lengths
    // that are not the set's only once it went through all of them: a line
    // of index J vouches for the names before J.
    if (kind != "length")
        c.reached = std::max(c.reached, index);
    const int i = static_cast<int>(index);
    if (c.file_names.size() <= static_cast<std::size_t>(i))
        c.file_names.resize(static_cast<std::size_t>(i) + 1);
    if (c.file_names[static_cast<std::size_t>(i)].first.empty())
        c.file_names[static_cast<std::size_t>(i)] = {intern(text(object, "name")),
                                                     intern(text(object, "name_hex"))};

    // What the line says of its blocks: every key but those that place it.
    std::string cause_key;
    std::string cause;
    for (const char* k : CAUSE_KEYS)
        if (object.contains(k)) {
            cause_key = k;
            cause = text(object, k);
            break;
        }
    const char* place_key = object.contains("first") ? "first" : object.contains("block") ? "block" : "";
    std::int64_t first = *place_key ? number(object, place_key) : -1;
    std::int64_t count = number(object, "count", 0);
    if (first < 0 || count < 1) {
        first = -1;
        count = 0;
        place_key = "";
    }
    sorted_json detail = sorted_json::object();
    for (auto& [key, v] : object.items())
        if (key != "kind" && key != "index" && key != "name" && key != "name_hex" && key != cause_key &&
            (first < 0 || (key != place_key && key != "count")))
            detail[key] = std::move(v);
    if (sightings_.empty())
        sightings_.resize(pattern::SET_SIZE);
    auto sight = [&](std::int64_t from, std::int64_t blocks, const sorted_json& said) {
        std::string detail = said.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
        std::string key = kind + '\x1f' + place_key + '\x1f' + cause_key + '\x1f' + cause + '\x1f' + detail;
        auto [it, added] = said_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(said_.size()));
        if (added)
            said_.push_back({kind, place_key, cause_key, cause, std::move(detail)});
        sightings_[static_cast<std::size_t>(i)].push_back({from, blocks, it->second, who});
    };
    if (first < 0) {
        sight(first, count, detail);
        return;
    }
    // A misplaced run holds blocks shifted by one distance, the same for
    // each of its blocks, which is what is compared.
    if (kind == "bad" && cause == "misplaced" && number(detail, "holds", INT64_MIN) != INT64_MIN) {
        const std::int64_t holds = number(detail, "holds");
        detail.erase("holds");
        detail["shift"] = holds - first;
    }
    // A stamped run holds the blocks of one stretch of a file, of one
    // generation: block k holds the block its first holds plus k - first.
    if (auto holds = detail.find("holds"); holds != detail.end() && holds->is_object() &&
                                           number(*holds, "block", INT64_MIN) != INT64_MIN) {
        (*holds)["shift"] = number(*holds, "block") - first;
        holds->erase("block");
    }
    // The places a bitflips or torn run lists are each of one block: each
    // block is compared with what it holds, when the run lists them all.
    const char* list = cause == "bitflips" ? "flips" : cause == "torn" ? "wrong_sectors" : nullptr;
    const char* at = cause == "bitflips" ? "word" : "sector";
    auto places = detail.find(list ? list : "");
    bool split = kind == "bad" && list != nullptr && !detail.contains("unlisted") && places != detail.end() &&
                 places->is_array() && !places->empty() && count <= static_cast<std::int64_t>(places->size());
    std::int64_t block = 0;
    if (split)
        for (const auto& p : *places)
            split = split && place_of(p, at, block) && block >= first && block < first + count &&
                    (list != std::string_view("flips") || number(p, "xor", INT64_MIN) != INT64_MIN);
    if (!split) {
        sight(first, count, detail);
        return;
    }
    sorted_json rest = detail;
    rest.erase(list);
    rest.erase(cause == "bitflips" ? "words" : "sectors");
    rest.erase("bits");
    for (std::int64_t b = first; b < first + count; ++b) {
        sorted_json said = rest;
        sorted_json mine = sorted_json::array();
        std::int64_t bits = 0;
        for (const auto& p : *places)
            if (place_of(p, at, block) && block == b) {
                mine.push_back(p);
                bits += std::popcount(static_cast<std::uint32_t>(number(p, "xor", 0)));
            }
        if (cause == "bitflips") {
            said["words"] = mine.size();
            said["bits"] = bits;
        } else {
            said["sectors"] = mine.size();
        }
        said[list] = std::move(mine);
        sight(b, 1, said);
    }
}

void account::read_line(std::string_view text, bool whole, long line, log_state& log)
{
    std::string_view tag;
    std::string_view body;
    json object;
    if (split_tag(text, tag, body)) {
        if (too_deep(body)) {
            unread(log, line, "nested more than %d deep, no line of an audit", MAX_DEPTH);
            return;
        }
        object = json::parse(body.begin(), body.end(), nullptr, false);
    }
    if (!object.is_object()) {
        // A host whose audit never ran says so in words; it is counted,
        // once the log shows itself merged from many hosts.
        std::string_view said;
        if (std::string_view host = text_tag(text, said);
            !host.empty() && log.texts.size() < 4096 && log.text_hosts.emplace(host).second)
            log.texts.emplace_back(host, std::string(said.substr(0, 80)));
        if (log.own_text.empty())
            log.own_text = text.substr(0, 80);
        // A log cut off in the middle of a line, as a run that was stopped
        // or a disk that filled up leaves it.
        if (!whole)
            unread(log, line, "cut short, not a whole JSON object");
        else
            unread(log, line, "not a JSON object, tagged or not: %.80s", std::string(text).c_str());
        return;
    }
    ++log.objects;
    log.tagged = log.tagged || !tag.empty();
    int who = client_of(tag.empty() ? log.own : std::string(tag), log.path, line);
    if (who < 0) {
        ++unread_lines_;
        return;
    }
    take(who, std::move(object), log, line);
}

bool account::read_log(const std::string& path)
{
    ++current_log_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "%s: read", path.c_str());
        ++unread_logs_;
        return false;
    }
    log_state log(path, client_of_path(path));
    long line = 0;
    std::int64_t bytes = 0;
    // The line being read, and whether it has passed MAX_LINE: then it is
    // no line of an audit, and only its end is looked for, so that a log
    // that is no log (/dev/zero, a disk image) costs no memory.
    std::string pending;
    bool overlong = false;
    auto too_long = [&] { unread(log, line, "longer than %zu bytes, no line of an audit", MAX_LINE); };
    char buffer[1 << 16];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        bytes += n;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
            ++line;
            if (overlong || pending.size() + end > MAX_LINE) {
                too_long();
            } else if (pending.empty()) {
                read_line(chunk.substr(0, end), true, line, log);
            } else {
                pending.append(chunk.substr(0, end));
                read_line(pending, true, line, log);
            }
            pending.clear();
            overlong = false;
            chunk.remove_prefix(end + 1);
        }
        if (!overlong)
            pending.append(chunk);
        if (pending.size() > MAX_LINE) {
            overlong = true;
            pending.clear();
        }
    }
    ::close(fd);
    if (overlong || !pending.empty()) {
        ++line;
        if (overlong)
            too_long();
        else
            read_line(pending, false, line, log);
    }
    if (log.untold > 0)
        diag(0, "%s: %ld more lines not read, not told one by one", path.c_str(), log.untold);
    if (err != 0) {
        // What was read before stays in the account, which is not whole.
        diag(err, "%s: read", path.c_str());
        ++unread_logs_;
    }
    if (err == 0 || bytes > 0)
        ++logs_;
    // A log without one line of an audit is still its client's, who did
    // not finish.
    if (bytes == 0 && err == 0)
        diag(0, "%s: empty, not one line of an audit", path.c_str());
    if (log.objects == 0 && (bytes > 0 || err == 0)) {
        int who = client_of(log.own, path, 0);
        if (who >= 0 && clients_[static_cast<std::size_t>(who)].first_text.empty())
            clients_[static_cast<std::size_t>(who)].first_text = log.own_text;
    }
    // The hosts of a merged log that said only words, and a host expected
    // that did: each a client that did not finish.
    for (auto& [host, said] : log.texts) {
        auto it = by_name_.find(host);
        const bool known = it != by_name_.end();
        if (!log.tagged && !(known && !clients_[static_cast<std::size_t>(it->second)].in_logs))
            continue;
        int who = known && clients_[static_cast<std::size_t>(it->second)].in_logs ? it->second
                                                                                  : client_of(host, path, 0);
        if (who >= 0 && clients_[static_cast<std::size_t>(who)].first_text.empty())
            clients_[static_cast<std::size_t>(who)].first_text = said;
    }
    return err == 0;
}

// A finished audit told the lengths of the names it went through at its
// end; one that did not finish told none.
bool account::reached(const client& c, const finding& f) const
{
    return (c.finished || f.kind != "length") && f.index < c.reached;
}

text_ref account::intern(std::string_view text)
{
    auto it = text_ids_.find(text);
    if (it == text_ids_.end()) {
        auto& texts = text_ref::held();
        const std::string& kept = texts.emplace_back(text);
        it = text_ids_.emplace(std::string_view(kept), static_cast<std::uint32_t>(texts.size() - 1)).first;
    }
    return text_ref(it->second);
}

client_set account::intern(const std::vector<int>& clients)
{
    auto [it, added] =
        client_set_ids_.try_emplace(clients, static_cast<std::uint32_t>(client_set::held().size()));
    if (added)
        client_set::held().push_back(clients);
    return client_set(it->second);
}

json account::object(const finding& f) const
{
    const saying& said = said_[f.said];
    sorted_json detail = sorted_json::parse(said.detail);
    json o;
    o["kind"] = said.kind;
    o["index"] = f.index;
    const auto& names = clients_[static_cast<std::size_t>(f.clients.front())].file_names;
    if (static_cast<std::size_t>(f.index) < names.size() &&
        !names[static_cast<std::size_t>(f.index)].first.empty()) {
        o["name"] = names[static_cast<std::size_t>(f.index)].first.str();
        if (!names[static_cast<std::size_t>(f.index)].second.empty())
            o["name_hex"] = names[static_cast<std::size_t>(f.index)].second.str();
    }
    if (f.first >= 0) {
        o[said.place_key] = f.first;
        o["count"] = f.count;
    }
    if (!said.cause_key.empty())
        o[said.cause_key] = said.cause;
    if (auto shift = detail.find("shift");
        shift != detail.end() && said.cause == "misplaced" && f.first >= 0) {
        detail["holds"] = f.first + shift->get<std::int64_t>();
        detail.erase("shift");
    }
    if (auto holds = detail.find("holds");
        holds != detail.end() && holds->is_object() && holds->contains("shift") && f.first >= 0) {
        holds_in_order(*holds, f.first);
    }
    for (const char* k : DETAIL_ORDER)
        if (auto it = detail.find(k); it != detail.end()) {
            o[k] = *it;
            detail.erase(it);
        }
    for (auto& [k, v] : detail.items())
        o[k] = v;
    return o;
}

std::int64_t account::said_number(const finding& f, const char* key) const
{
    return number(sorted_json::parse(said_[f.said].detail), key);
}

void account::match()
{
    // The clients that reached each index, and those that finished there,
    // which alone reached the findings told at the end.
    std::vector<int> reaching(pattern::SET_SIZE, 0);
    std::vector<int> finished(pattern::SET_SIZE, 0);
    for (const client& c : clients_)
        for (std::int64_t i = 0; i < std::min<std::int64_t>(c.reached, pattern::SET_SIZE); ++i) {
            ++reaching[static_cast<std::size_t>(i)];
            finished[static_cast<std::size_t>(i)] += c.finished;
        }
    // The words of each finding, made once for each thing said of each run.
    struct run_key {
        std::uint32_t said;
        std::int64_t first;
        std::int64_t count;
        bool operator==(const run_key&) const = default;
    };
    struct run_hash {
        std::size_t operator()(const run_key& k) const
        {
            return std::hash<std::int64_t>()(k.first * 1000003 + k.count) ^
                   (std::size_t{k.said} * 0x9e3779b97f4a7c15);
        }
    };
    std::unordered_map<run_key, text_ref, run_hash> words;
    std::vector<finding> found;
    auto add = [&](int index, const sighting& s, std::int64_t first, std::int64_t count,
                   const std::vector<int>& clients) {
        const saying& said = said_[s.said];
        finding f;
        f.index = index;
        f.kind = intern(said.kind);
        f.first = first;
        f.count = count;
        f.cause = intern(said.cause);
        auto [w, added] = words.try_emplace({s.said, first, count});
        if (added)
            w->second = intern(describe(said.kind, said.cause_key, said.cause, first, count,
                                        sorted_json::parse(said.detail)));
        f.what = w->second;
        f.clients = intern(clients);
        f.said = s.said;
        f.of = (f.kind == "length" ? finished : reaching)[static_cast<std::size_t>(index)];
        for (int c : clients)
            f.of += !reached(clients_[static_cast<std::size_t>(c)], f);
        found.push_back(f);
    };
    for (std::size_t index = 0; index < sightings_.size(); ++index) {
        std::vector<sighting>& seen = sightings_[index];
        const int i = static_cast<int>(index);
        std::sort(seen.begin(), seen.end(), [](const sighting& a, const sighting& b) {
            if (a.said != b.said)
                return a.said < b.said;
            if (a.first != b.first)
                return a.first < b.first;
            return a.client < b.client;
        });
        found.clear();
        for (std::size_t from = 0; from < seen.size();) {
            std::size_t to = from;
            while (to < seen.size() && seen[to].said == seen[from].said)
                ++to;
            if (seen[from].first < 0) {
                std::vector<int> clients;
                for (std::size_t k = from; k < to; ++k)
                    clients.push_back(seen[k].client);
                std::sort(clients.begin(), clients.end());
                clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
                add(i, seen[from], -1, 0, clients);
                from = to;
                continue;
            }
            // Block by block: the runs are cut wherever the clients that saw
            // them change, so that a run one client saw longer than another
            // is seen by both where they overlap.
            std::vector<std::pair<std::int64_t, int>>
                edges; // block, client + 1 where it starts, -(client + 1) past its end
            for (std::size_t k = from; k < to; ++k) {
                edges.push_back({seen[k].first, seen[k].client + 1});
                edges.push_back({seen[k].first + seen[k].count, -(seen[k].client + 1)});
            }
            std::sort(edges.begin(), edges.end());
            std::map<int, int> on; // client, runs of it that cover the block
            std::vector<int> run_clients;
            std::int64_t run_first = -1;
            for (std::size_t e = 0; e < edges.size();) {
                const std::int64_t here = edges[e].first;
                for (; e < edges.size() && edges[e].first == here; ++e) {
                    const int c = std::abs(edges[e].second) - 1;
                    if (edges[e].second > 0)
                        ++on[c];
                    else if (--on[c] == 0)
                        on.erase(c);
                }
                // The clients from here to the next edge.
                std::vector<int> now;
                for (const auto& [c, n] : on)
                    now.push_back(c);
                if (now != run_clients) {
                    if (!run_clients.empty())
                        add(i, seen[from], run_first, here - run_first, run_clients);
                    run_clients = std::move(now);
                    run_first = here;
                }
            }
            from = to;
        }
        std::vector<sighting>().swap(seen);
        std::sort(found.begin(), found.end(), [](const finding& a, const finding& b) {
            if (a.first != b.first)
                return a.first < b.first;
            return a.what < b.what;
        });
        findings_.insert(findings_.end(), found.begin(), found.end());
    }
    sightings_.clear();
}

void account::close()
{
    // The clients expected that are in no log, for the account to name.
    std::vector<int> order(clients_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return natural_less(clients_[static_cast<std::size_t>(a)].name,
                            clients_[static_cast<std::size_t>(b)].name);
    });
    std::vector<int> rank(order.size());
    std::vector<client> sorted;
    sorted.reserve(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank[static_cast<std::size_t>(order[r])] = static_cast<int>(r);
        sorted.push_back(std::move(clients_[static_cast<std::size_t>(order[r])]));
    }
    clients_ = std::move(sorted);
    for (auto& seen : sightings_)
        for (sighting& s : seen)
            s.client = rank[static_cast<std::size_t>(s.client)];
    match();
    by_name_.clear();
    said_ids_.clear();
    text_ids_.clear();
    client_set_ids_.clear();
}

std::vector<int> account::not_reached(const finding& f) const
{
    std::vector<int> out;
    std::size_t k = 0;
    for (std::size_t c = 0; c < clients_.size(); ++c) {
        const bool saw = k < f.clients.size() && f.clients[k] == static_cast<int>(c);
        k += saw;
        if (!saw && !reached(clients_[c], f))
            out.push_back(static_cast<int>(c));
    }
    return out;
}

bool account::all_finished() const
{
    return std::all_of(clients_.begin(), clients_.end(), [](const client& c) { return c.finished; });
}

std::int64_t account::names_finished() const
{
    std::int64_t most = 0;
    for (const client& c : clients_)
        if (c.finished)
            most = std::max(most, c.reached);
    return most;
}

long account::fewer_names() const
{
    const std::int64_t most = names_finished();
    return std::count_if(clients_.begin(), clients_.end(),
                         [&](const client& c) { return c.finished && c.reached < most; });
}

std::int64_t account::blocks_per_file() const
{
    std::int64_t most = 0;
    for (const client& c : clients_) {
        std::int64_t files = number(c.summary, "files", 0);
        std::int64_t blocks = number(c.summary, "blocks", 0);
        // Written so that no sum can overflow, whatever a summary says.
        if (files > 0 && blocks > 0)
            most = std::max(most, blocks / files + (blocks % files != 0));
    }
    for (const finding& f : findings_) {
        if (f.first >= 0)
            most = std::max(most, f.first + std::max<std::int64_t>(f.count, 1));
        else
            most = std::max({most, said_number(f, "blocks"), said_number(f, "expected")});
    }
    return most;
}

int account::names() const
{
    std::int64_t most = 0;
    // No audit goes through more names than a set has.
    for (const client& c : clients_)
        most = std::max(most, std::min<std::int64_t>(number(c.summary, "names", 0), pattern::SET_SIZE));
    for (const finding& f : findings_)
        most = std::max<std::int64_t>(most, f.index + 1);
    return static_cast<int>(most);
}

std::string ranges(const std::vector<int>& indices)
{
    std::string out;
    for (std::size_t i = 0; i < indices.size();) {
        std::size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1)
            ++j;
        if (!out.empty())
            out += ", ";
        out += std::to_string(indices[i]);
        if (j > i)
            out += "-" + std::to_string(indices[j]);
        i = j + 1;
    }
    return out;
}

} // namespace report
