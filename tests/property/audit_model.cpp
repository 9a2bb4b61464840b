/*
 * Works out the JSON lines, exit status and finding counts that an audit of a modelled set must
 * give. audit() walks the names in index order, puts the whole blocks a read can get through
 * judge(), and hands what it learns to a file_report, which merges neighbouring bad or unreadable
 * blocks into runs. A run is held back until something ends it, so flush() must come before other
 * lines about the same file. The reports append to one audit_outcome and raise one findings
 * counter, which decides the status.
 */
#include "audit_model.hpp"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <functional>

namespace model {
namespace {

// The words of one block as the file holds them; blocks never written read
// as zeros.
std::vector<std::int32_t> words_of(const entry& file, std::int64_t block)
{
    std::vector<std::int32_t> words(WORDS, 0);
    // The copy takes BLOCK bytes whatever the stored string's length, so a stored block must be at
    // least that long.
    if (auto it = file.data.find(block); it != file.data.end())
        std::memcpy(words.data(), it->second.data(), BLOCK);
    return words;
}

// One bad block, as the rules name it.
struct judged {
    judged() = default;
    // The arguments after the cause are holds, words, bits and sectors, in that order; a cause
    // sets just those it reports and leaves the rest 0.
    judged(std::string why, std::int32_t j = 0, std::int64_t w = 0, std::int64_t b = 0, std::int64_t s = 0)
        : cause(std::move(why)), holds(j), words(w), bits(b), sectors(s)
    {
    }

    std::string cause;
    std::int32_t holds = 0;
    std::int64_t words = 0;
    std::int64_t bits = 0;
    std::int64_t sectors = 0;
    // Where: the words flipped (offset, xor) or the sectors wrong (offset,
    // 0); for other, the first wrong word and what it holds.
    std::vector<std::pair<std::int64_t, std::uint32_t>> places;
    // Not summed when blocks merge: a run of "other" keeps these two from its first block.
    std::int64_t first_word = 0;
    std::int32_t first_found = 0;
};

// Gives nothing for an intact block, else the first cause that fits: one value throughout, then
// bit flips, then torn sectors, then other. The order matters, since the later tests do not
// exclude what the earlier ones have taken.
std::optional<judged> judge(const entry& file, std::int64_t block)
{
    // An intact block repeats its own number, cut to 32 bits, in every word.
    const auto own = static_cast<std::int32_t>(block);
    const std::vector<std::int32_t> words = words_of(file, block);
    auto is_own = [own](std::int32_t w) { return w == own; };
    const auto off = std::count_if(words.begin(), words.end(), [&](std::int32_t w) { return !is_own(w); });
    // Leaving here first keeps zeros in block 0, and the marker in the block whose number equals
    // it, from being called damage: there they are the right pattern.
    if (off == 0)
        return std::nullopt;

    // No two neighbours differ, so one value fills the block, and it is not the block's own.
    // Marker and zeros are tried before misplaced, which would otherwise take both.
    if (std::adjacent_find(words.begin(), words.end(), std::not_equal_to<>()) == words.end()) {
        const std::int32_t only = words.front();
        if (only == MARKER)
            return judged{"marker"};
        if (only == 0)
            return judged{"zeros"};
        return judged{"misplaced", only};
    }

    std::int64_t bits = 0;
    std::size_t widest = 0;
    for (std::int32_t w : words) {
        // Right words give an xor of 0 and add nothing to either figure.
        const std::size_t flipped = std::bitset<32>(static_cast<std::uint32_t>(w ^ own)).count();
        bits += static_cast<std::int64_t>(flipped);
        widest = std::max(widest, flipped);
    }
    // Both limits must hold: at most 8 wrong words, none with more than 2 bits changed. In block 5
    // a single word of 0 differs by 5, two bits, and is a bit flip; in block 7 it differs by 7,
    // three bits, and ends up as other.
    if (off <= 8 && widest <= 2) {
        judged j{"bitflips", 0, off, bits};
        for (std::size_t w = 0; w < words.size(); ++w)
            if (!is_own(words[w]))
                j.places.emplace_back(w, static_cast<std::uint32_t>(words[w] ^ own));
        return j;
    }

    int right_sectors = 0;
    bool clean_cut = true;
    // A sector is 128 words, eight to a block. The cut is clean when no sector mixes right and
    // wrong words; the wrong ones may hold anything.
    for (auto sector = words.begin(); sector != words.end(); sector += 128) {
        const bool all_right = std::all_of(sector, sector + 128, is_own);
        const bool none_right = std::none_of(sector, sector + 128, is_own);
        right_sectors += all_right;
        clean_cut = clean_cut && (all_right || none_right);
    }
    // With no right sector left, a block of mixed wrong values would also pass as a clean cut, so
    // at least one is required.
    if (clean_cut && right_sectors > 0) {
        judged j{"torn", 0, 0, 0, 8 - right_sectors};
        for (int s = 0; s < 8; ++s)
            if (!is_own(words[s * 128]))
                j.places.emplace_back(s, 0);
        return j;
    }
    judged j{"other", 0, off};
    const auto first = std::find_if_not(words.begin(), words.end(), is_own);
    // A wrong word is sure to be found, because off is above 0 here.
    j.first_word = first - words.begin();
    j.first_found = *first;
    return j;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string number(std::int64_t n)
{
    return std::to_string(n);
}

// The findings of one file, written as the audit must write them.
class file_report {
  public:
    // The % holds the place of the kind, which line() fills in.
    file_report(int index, const std::string& name, audit_outcome& out, std::int64_t& findings)
        : head_("{\"kind\":\"%\",\"index\":" + number(index) + ",\"name\":" + json_string(name)), out_(out),
          findings_(findings)
    {
    }

    void line(const std::string& kind, const std::string& rest, const std::string& tally)
    {
        std::string text = head_;
        // Only the first % is replaced, and it stands before the name, so a % in the name
        // survives.
        text.replace(text.find('%'), 1, kind);
        out_.expected.out += text + rest + "}\n";
        ++out_.findings[tally];
        ++findings_;
    }

    // Blocks in order: a bad one (with what it holds), an unreadable one, or
    // an intact one, which ends any run.
    void bad(std::int64_t block, const judged& j)
    {
        // A block joins the run if it follows directly and has the same cause. Misplaced blocks
        // must also move together: if the run starts with 9, the next block must hold 10. The sum
        // is unsigned so that it wraps from INT32_MAX to INT32_MIN without overflow.
        const bool same = run_ == "bad" && next_ == block && j.cause == what_.cause &&
                          (j.cause != "misplaced" ||
                           static_cast<std::uint32_t>(j.holds) ==
                               static_cast<std::uint32_t>(what_.holds) + static_cast<std::uint32_t>(count_));
        if (!same) {
            flush();
            run_ = "bad";
            first_ = block;
            // Keeps the first block's holds, against which later misplaced blocks are compared
            // through count_.
            what_ = j;
            count_ = 1;
            places_.clear();
        } else {
            ++count_;
            what_.words += j.words;
            what_.bits += j.bits;
            what_.sectors += j.sectors;
        }
        for (const auto& [at, x] : j.places)
            places_.push_back({block, at, x});
        next_ = block + 1;
    }

    void unreadable(std::int64_t block)
    {
        // A bad run next to this block is written out first, so lines stay in block order.
        if (run_ != "read_error" || next_ != block) {
            flush();
            run_ = "read_error";
            first_ = block;
            count_ = 0;
        }
        ++count_;
        next_ = block + 1;
    }

    // Writes the pending run as one finding, however many blocks it covers. Clearing run_ at the
    // end makes a second call do nothing.
    void flush()
    {
        if (run_ == "bad") {
            std::string rest = ",\"first\":" + number(first_) + ",\"count\":" + number(count_) +
                               ",\"cause\":\"" + what_.cause + "\"";
            if (what_.cause == "misplaced")
                rest += ",\"holds\":" + number(what_.holds);
            // A run lists 64 places at most, and counts the others.
            const std::size_t listed = std::min<std::size_t>(places_.size(), 64);
            // Stays empty for causes that record no places. Nine blocks of 8 flips each make 72
            // places: 64 are listed and 8 go to "unlisted", while the words and bits totals still
            // cover all 72.
            std::string list;
            for (std::size_t i = 0; i < listed; ++i) {
                const auto& [block, at, x] = places_[i];
                list += std::string(i == 0 ? "" : ",") + "{\"block\":" + number(block) +
                        (what_.cause == "torn" ? ",\"sector\":" + number(at)
                                               : ",\"word\":" + number(at) + ",\"xor\":" + number(x)) +
                        "}";
            }
            if (what_.cause == "bitflips")
                rest += ",\"words\":" + number(what_.words) + ",\"bits\":" + number(what_.bits) +
                        ",\"flips\":[" + list + "]";
            if (what_.cause == "torn")
                rest += ",\"sectors\":" + number(what_.sectors) + ",\"wrong_sectors\":[" + list + "]";
            if (what_.cause == "other")
                rest += ",\"words\":" + number(what_.words) + ",\"first_wrong\":{\"block\":" +
                        number(first_) + ",\"word\":" + number(what_.first_word) +
                        ",\"expected\":" + number(static_cast<std::int32_t>(first_)) +
                        ",\"found\":" + number(what_.first_found) + "}";
            if (places_.size() > listed)
                rest += ",\"unlisted\":" + number(static_cast<std::int64_t>(places_.size() - listed));
            line("bad", rest, "bad " + what_.cause);
        } else if (run_ == "read_error") {
            line("read_error",
                 ",\"block\":" + number(first_) + ",\"count\":" + number(count_) + ",\"errno\":\"EIO\"",
                 "read_error");
        }
        run_.clear();
    }

  private:
    std::string head_;
    audit_outcome& out_;
    std::int64_t& findings_;
    std::string run_; // "", "bad" or "read_error"
    std::int64_t first_ = 0;
    std::int64_t count_ = 0;
    // The block that would continue the run; any other number starts a new one.
    std::int64_t next_ = 0;
    judged what_;
    struct placed {
        std::int64_t block;
        std::int64_t at;
        std::uint32_t x;
    };
    std::vector<placed> places_;
};

} // namespace

std::vector<std::string> audit_options::arguments(const std::string& prefix) const
{
    std::vector<std::string> args{"--json"};
    // 1000 is the default of files, so the option is left out for it.
    if (files != 1000)
        args.insert(args.end(), {"--files", number(files)});
    if (blocks)
        args.insert(args.end(), {"--blocks", number(*blocks)});
    args.push_back(prefix);
    return args;
}

audit_outcome audit(const set_contents& set, const std::string& prefix, const audit_options& options)
{
    audit_outcome o;
    int files = 0;
    std::int64_t blocks = 0, bad = 0, unreadable = 0, findings = 0;
    std::map<int, std::int64_t> lengths; // files of whole blocks, without a length asked for
    for (int index = 0; index < options.files; ++index) {
        // After each 100th name but the last, the line that says so.
        if (index % 100 == 0 && index > 0)
            o.expected.out += "{\"kind\":\"progress\",\"names\":" + number(index) + "}\n";
        const std::string name = prefix + std::to_string(index);
        file_report report(index, name, o, findings);
        auto it = set.find(index);
        if (it == set.end()) {
            report.line("missing", "", "missing");
            continue;
        }
        const entry& file = it->second;
        if (file.directory || file.fifo) {
            const std::string type = file.directory ? "directory" : "fifo";
            report.line("special", ",\"type\":\"" + type + "\"", "special " + type);
            continue;
        }
        ++files;
        // Every block a read can reach: a failing one is unreadable, a whole
        // one is read and judged, the part block at the end is neither.
        for (std::int64_t b = 0; b < file.reachable_blocks() && b * BLOCK < file.readable(); ++b) {
            // Asked before the whole-block test, so a failing part block at the end still counts
            // as unreadable.
            if (file.eio_blocks.count(b) != 0) {
                ++unreadable;
                report.unreadable(b);
                continue;
            }
            if (b >= file.whole_blocks())
                continue;
            // Counts blocks read and judged, bad ones included, unreadable ones not.
            ++blocks;
            if (auto j = judge(file, b)) {
                ++bad;
                report.bad(b, *j);
            } else {
                report.flush();
            }
        }
        // Writes a run that reaches the end of the file, ahead of the lines about its size.
        report.flush();
        // The reads end early, and the file keeps its size.
        if (file.readable() < file.size)
            report.line("ended_early",
                        ",\"bytes\":" + number(file.readable()) + ",\"at_open\":" + number(file.size),
                        "ended_early");
        // A file that ends inside a block gets this line alone about its length, and has no say in
        // the set's common length.
        if (file.size % BLOCK != 0)
            report.line("not_whole", ",\"bytes\":" + number(file.size), "not_whole");
        else if (options.blocks && file.whole_blocks() != *options.blocks)
            report.line("length",
                        ",\"blocks\":" + number(file.whole_blocks()) +
                            ",\"expected\":" + number(*options.blocks),
                        "length");
        else if (!options.blocks)
            lengths[index] = file.whole_blocks();
    }
    // Without a length asked for, the set's own is the one most files have,
    // the longer of equally common ones; the others are told after every
    // file, in index order.
    std::map<std::int64_t, int> how_many;
    for (const auto& [index, length] : lengths)
        ++how_many[length];
    std::int64_t common = 0;
    int most = 0;
    // Lengths come in ascending order, so >= lets the longer win a tie: with two files of 4 blocks
    // and two of 6, common becomes 6.
    for (const auto& [length, n] : how_many)
        if (n >= most) {
            common = length;
            most = n;
        }
    for (const auto& [index, length] : lengths)
        if (length != common)
            file_report(index, prefix + std::to_string(index), o, findings)
                .line("length", ",\"blocks\":" + number(length) + ",\"expected\":" + number(common),
                      "length");
    // Appended directly, not through line(), so the summary is not counted as a finding; nor are
    // the progress lines.
    o.expected.out += "{\"kind\":\"summary\",\"names\":" + number(options.files) +
                      ",\"files\":" + number(files) + ",\"blocks\":" + number(blocks) +
                      ",\"bad_blocks\":" + number(bad) + ",\"unreadable_blocks\":" + number(unreadable) +
                      ",\"findings\":" + number(findings) + "}\n";
    o.expected.status = findings == 0 ? 0 : 5;
    return o;
}

} // namespace model
