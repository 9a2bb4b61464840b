// The randomised fault matrix: for each seed, a small set with a random
// choice of files, lengths, directories and FIFOs, damaged at random by word
// changes, by the real corrupt and sweepdamage, by whole blocks of each kind
// the audit tells apart, by truncation and by EIO, then swept by both
// verifiers and audited, whose stdout, stderr and status must equal the
// model's.
#include "audit_model.hpp"
#include "eio_mount.hpp"
#include "set_model.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using model::entry;

constexpr int SET_SIZE = 1000; // files in a set

// SWEEPKIT_SEEDS="1-2000" or "7,19,40-45" runs other seeds by hand.
std::string seeds_text()
{
    const char* text = std::getenv("SWEEPKIT_SEEDS");
    return text != nullptr ? text : "1-300";
}

std::vector<std::uint64_t> seeds_to_run()
{
    std::stringstream list(seeds_text());
    std::vector<std::uint64_t> seeds;
    for (std::string item; std::getline(list, item, ',');) {
        auto dash = item.find('-');
        std::uint64_t first = std::stoull(item.substr(0, dash));
        std::uint64_t last = dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
        for (std::uint64_t s = first; s <= last; ++s)
            seeds.push_back(s);
    }
    return seeds;
}

// Where the files of a set live, and how a verifier is pointed at them.
struct layout {
    std::string dir;  // directory of the files, under the set's root
    std::string stem; // what comes before the index in a name
    bool from_inside; // run with the empty prefix from inside dir

    std::string name(int index) const { return dir + "/" + stem + std::to_string(index); }
    std::string prefix(const std::string& root) const
    {
        return from_inside ? "" : root + "/" + dir + "/" + stem;
    }
    std::string cwd(const std::string& root) const { return from_inside ? root + "/" + dir : ""; }
};

const layout LAYOUTS[] = {
    {"set", "f", false},
    {"set", "", false}, // a prefix that ends in a slash
    {"set", "", true},  // the empty prefix
    {"deep/er", "run-", false},
};

struct fault {
    int index;
    std::int64_t block;
    bool eio;
    std::string how;
};

struct tally {
    int sets = 0;
    int full_sets = 0;
    int served_with_eio = 0;
    int word_changes = 0;
    int no_ops = 0;
    int marker_blocks = 0;
    int swept_blocks = 0;
    int eio_blocks = 0;
    int refused_damage = 0;
    int audit_faults = 0; // blocks rewritten or files cut for the audit's causes
    int truncations = 0;
    int early_ends = 0; // files whose reads find the end before their size
    std::map<std::string, int> audit_findings; // by kind, and bad runs by cause
    int mismatches = 0;         // runs of any program of the kit that did not give what the model gives
    std::string no_eio_because; // why no set could be served with EIO, if none could
    struct seen {
        int reported = 0;
        int matched = 0;   // read and found intact: the change left the pattern as it was
        int unreached = 0; // past the stop, or after a read error in the same file
    } verifier[2];

    int faults() const { return word_changes + marker_blocks + swept_blocks + eio_blocks; }

    std::string audit_counts() const
    {
        std::string text;
        for (const auto& [kind, n] : audit_findings)
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
        return text.empty() ? "nothing" : text;
    }

    std::string summary(const std::string& seeds) const
    {
        const std::string eio = no_eio_because.empty() ? "" : ", no EIO: " + no_eio_because;
        char line[2048];
        std::snprintf(
            line, sizeof line,
            "fidelity matrix, seeds %s: %d sets (%d of all 1000 files, %d with EIO%s), %d faults injected (%d word changes, "
            "%d of them no-ops; %d marker blocks by corrupt, %d by sweepdamage; %d EIO); "
            "sweepverify reported %d (%d intact, %d unreached), "
            "sweepverifypair reported %d (%d intact, %d unreached); "
            "%d refused damage runs; sweepaudit, after %d more faults (%d truncations, %d early ends), found %s; "
            "mismatches %d",
            seeds.c_str(), sets, full_sets, served_with_eio, eio.c_str(), faults(), word_changes, no_ops,
            marker_blocks, swept_blocks, eio_blocks, verifier[0].reported, verifier[0].matched,
            verifier[0].unreached, verifier[1].reported, verifier[1].matched, verifier[1].unreached,
            refused_damage, audit_faults, truncations, early_ends, audit_counts().c_str(), mismatches);
        return line;
    }
};

kit::run_options run_in(const std::string& cwd)
{
    kit::run_options options;
    options.cwd = cwd;
    return options;
}

std::string shown(const kit::result& r)
{
    auto cut = [](const std::string& s) { return s.size() > 1500 ? s.substr(0, 1500) + "...\n" : s; };
    return "status " + std::to_string(r.status) + " (signal " + std::to_string(r.signal) + ")\n--- stdout\n" +
           cut(r.out) + "--- stderr\n" + cut(r.err);
}

// Writes a model file onto the disk: zeros where it holds no data, so that
// a sparse file costs only the blocks it has.
void write_entry(const std::string& path, const entry& file)
{
    if (file.directory) {
        std::filesystem::create_directory(path);
        return;
    }
    if (file.fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, file.size), 0) << path;
    for (const auto& [block, bytes] : file.data) {
        auto n = std::min<std::int64_t>(model::BLOCK, file.size - block * model::BLOCK);
        ASSERT_EQ(::pwrite(fd, bytes.data(), n, block * model::BLOCK), n) << path;
    }
    ::close(fd);
}

// The ways a user may write block number b; corrupt must read each as b.
std::string block_text(std::int64_t b, int form)
{
    const std::string digits = std::to_string(b);
    switch (form) {
    case 1:
        return " \t" + digits;
    case 2:
        return "+" + digits;
    case 3:
        return digits + "abc";
    case 4:
        return "000" + digits;
    case 5:
        return b == 0 ? "abc" : digits + " 7";
    default:
        return digits;
    }
}

// Most sets hold a few dozen files; now and then one holds all 1000, so that
// sweepdamage runs through to the end.
enum class extent { few, all };

class matrix_set {
  public:
    matrix_set(std::uint64_t seed, tally& counts, extent size)
        : rng_(seed), seed_(seed), counts_(counts), size_(size)
    {
    }

    void run()
    {
        lay_ = LAYOUTS[pick(0, 3)];
        populate();
        damage_at_random();
        damage_for_the_audit();
        ++counts_.sets;
        counts_.full_sets += size_ == extent::all;
        if (counts_.no_eio_because.empty() && chance(1.0 / 3)) {
            std::vector<eio_fault> failing = fail_at_random();
            if (chance(0.5))
                end_early_at_random(failing);
            eio_mount mount(backing_.path(), failing);
            ++counts_.served_with_eio;
            verify_both(mount.path());
        } else {
            verify_both(backing_.path());
        }
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::string path(int index) const { return backing_ / lay_.name(index); }

    // A few dozen of the 1000 indices; some directories, some empty files,
    // now and then a file of an odd number of blocks (it stops the pair
    // sweep) or one that ends inside a block (it stops both). A full set
    // has none of those, so that its sweeps can reach the end.
    void populate()
    {
        std::filesystem::create_directories(backing_ / lay_.dir);
        const bool all = size_ == extent::all;
        int files = all ? SET_SIZE : pick(3, 40);
        if (chance(0.3))
            for (int j = 0, run = pick(1, 12); j < run; ++j)
                contents_[j];
        while (static_cast<int>(contents_.size()) < files)
            contents_[chance(0.05) ? 999 : pick(0, 999)];
        for (auto& [index, file] : contents_) {
            if (!all && chance(0.08)) {
                file.directory = true;
                continue;
            }
            if (!all && chance(0.04)) {
                file.fifo = true;
                continue;
            }
            int blocks = chance(0.15) ? 0 : 2 * pick(1, all ? 2 : 5);
            file = model::patterned(blocks * model::BLOCK);
        }
        if (!all && chance(0.2))
            for (int odd = pick(1, 2); odd > 0; --odd)
                if (entry* f = random_file(0))
                    *f = model::patterned(f->size + model::BLOCK);
        if (!all && chance(0.1))
            if (entry* f = random_file(0))
                *f = model::patterned(f->size + pick(1, model::BLOCK - 1));
        for (const auto& [index, file] : contents_)
            write_entry(path(index), file);
    }

    // A random regular file with at least min_blocks whole blocks.
    entry* random_file(std::int64_t min_blocks, int* index_out = nullptr)
    {
        std::vector<std::pair<int, entry*>> fit;
        for (auto& [index, file] : contents_)
            if (!file.directory && !file.fifo && file.whole_blocks() >= min_blocks)
                fit.push_back({index, &file});
        if (fit.empty())
            return nullptr;
        auto [index, file] = fit[static_cast<std::size_t>(pick(0, static_cast<int>(fit.size()) - 1))];
        if (index_out != nullptr)
            *index_out = index;
        return file;
    }

    void damage_at_random()
    {
        for (int n = pick(0, 12); n > 0; --n) {
            int kind = pick(0, 9);
            if (kind < 6)
                change_word();
            else if (kind < 9)
                corrupt_block();
            else
                refused_corrupt();
        }
        if (size_ == extent::all)
            sweep_damage(2 * pick(0, 1) + 1); // an odd block keeps every file even when it grows
        else if (contents_.count(0) != 0 && chance(0.4))
            sweep_damage(chance(0.8) ? pick(0, 1) : pick(2, 12));
    }

    // Whole blocks of each kind of damage the audit tells apart (zeros, the
    // pattern of other blocks, bit flips, torn sectors, anything else, the
    // marker), often in runs, and files cut short to whole blocks or inside
    // one. A full set keeps its lengths, so that its sweeps reach the end.
    void damage_for_the_audit()
    {
        for (int n = pick(0, 6); n > 0; --n) {
            int index = 0;
            entry* file = random_file(1, &index);
            if (file == nullptr)
                return;
            const int whole = static_cast<int>(file->whole_blocks());
            const int kind = pick(0, size_ == extent::all ? 5 : 7);
            if (kind >= 6) {
                cut(index, *file, kind == 7);
                continue;
            }
            const std::int64_t first = pick(0, whole - 1);
            const std::int64_t last =
                std::min<std::int64_t>(whole - 1, first + (chance(0.4) ? pick(1, 3) : 0));
            const std::int32_t moved_from = misplaced_value(first);
            const bool stride = chance(0.2); // misplaced blocks that do not move together
            for (std::int64_t b = first; b <= last; ++b) {
                ++counts_.audit_faults;
                if (kind == 5) {
                    kit::result r = kit::run_kit("corrupt", {path(index), std::to_string(b)});
                    expect_damage_run(r, 0, "", "corrupt " + path(index));
                    model::damage(*file, b);
                    faults_.push_back({index, b, false, "corrupt for the audit"});
                    continue;
                }
                const auto step = static_cast<std::uint32_t>((b - first) * (stride ? 2 : 1));
                std::string how;
                std::string bytes =
                    damaged_block(kind, *file, b, static_cast<std::int32_t>(moved_from + step), how);
                kit::write_at(path(index), b * model::BLOCK, bytes);
                model::write_block(*file, b, bytes);
                faults_.push_back({index, b, false, how});
            }
        }
    }

    // A value for a block to hold in place of block's own: a near one, the
    // one before, anything, the extremes.
    std::int32_t misplaced_value(std::int64_t block)
    {
        switch (pick(0, 4)) {
        case 0:
            return static_cast<std::int32_t>(block + pick(1, 50));
        case 1:
            return static_cast<std::int32_t>(block - 1);
        case 2:
            return static_cast<std::int32_t>(rng_());
        case 3:
            return INT32_MAX;
        default:
            return INT32_MIN;
        }
    }

    std::string block_now(const entry& file, std::int64_t block) const
    {
        auto it = file.data.find(block);
        return it != file.data.end() ? it->second : std::string(model::BLOCK, '\0');
    }

    static void put_word(std::string& bytes, std::int64_t w, std::int32_t value)
    {
        std::memcpy(bytes.data() + w * 4, &value, sizeof value);
    }

    std::string damaged_block(int kind, const entry& file, std::int64_t block, std::int32_t moved,
                              std::string& how)
    {
        std::string bytes = block_now(file, block);
        const auto own = static_cast<std::int32_t>(block);
        switch (kind) {
        case 0:
            how = "zeros";
            return std::string(model::BLOCK, '\0');
        case 1:
            how = "holds " + std::to_string(moved);
            for (std::int64_t w = 0; w < model::WORDS; ++w)
                put_word(bytes, w, moved);
            return bytes;
        case 2: {
            // Mostly within the bit flips' bounds, now and then just past them.
            const int words = pick(1, chance(0.1) ? 12 : 8);
            const int bits = chance(0.1) ? 3 : pick(1, 2);
            how = std::to_string(words) + " words of " + std::to_string(bits) + " flipped bits";
            for (int n = 0; n < words; ++n) {
                const std::int64_t w = pick(0, 1023);
                std::uint32_t x = 0;
                while (std::bitset<32>(x).count() < static_cast<std::size_t>(bits))
                    x |= 1u << pick(0, 31);
                std::int32_t value;
                std::memcpy(&value, bytes.data() + w * 4, sizeof value);
                put_word(bytes, w, static_cast<std::int32_t>(static_cast<std::uint32_t>(value) ^ x));
            }
            return bytes;
        }
        case 3: {
            const std::int32_t fills[] = {model::MARKER, 0, ~own, static_cast<std::int32_t>(rng_())};
            const std::int32_t fill = fills[pick(0, 3)];
            how = "torn sectors of " + std::to_string(fill) + ":";
            for (std::int64_t sector = 0; sector < 8; ++sector) {
                if (!chance(0.4) && !(sector == 7 && how.back() == ':'))
                    continue;
                how += " " + std::to_string(sector);
                for (std::int64_t w = sector * 128; w < sector * 128 + 128; ++w)
                    put_word(bytes, w, fill);
            }
            return bytes;
        }
        default: {
            const int words = pick(1, 1024);
            how = std::to_string(words) + " random words";
            for (int n = 0; n < words; ++n)
                put_word(bytes, pick(0, 1023), static_cast<std::int32_t>(rng_()));
            return bytes;
        }
        }
    }

    // Cuts a file short: to a whole number of blocks, or inside a block.
    void cut(int index, entry& file, bool inside_a_block)
    {
        const std::int64_t size = pick(0, static_cast<int>(file.whole_blocks()) - 1) * model::BLOCK +
                                  (inside_a_block ? pick(1, model::BLOCK - 1) : 0);
        std::filesystem::resize_file(path(index), static_cast<std::uintmax_t>(size));
        model::truncate(file, size);
        ++counts_.truncations;
        ++counts_.audit_faults;
    }

    // One to three blocks, anywhere a read can reach, the last partial
    // block of a file that ends short included.
    std::vector<eio_fault> fail_at_random()
    {
        std::vector<eio_fault> failing;
        for (int n = pick(1, 3); n > 0; --n) {
            int index = 0;
            entry* file = random_file(0, &index);
            if (file == nullptr || file->reachable_blocks() == 0)
                continue;
            std::int64_t first = pick(0, static_cast<int>(file->reachable_blocks()) - 1);
            // Now and then a run of failing blocks, which the audit names as one.
            std::int64_t last =
                chance(0.3) ? std::min(first + pick(1, 3), file->reachable_blocks() - 1) : first;
            for (std::int64_t block = first; block <= last; ++block) {
                if (!file->eio_blocks.insert(block).second)
                    continue;
                failing.push_back({lay_.name(index), block});
                faults_.push_back({index, block, true, "EIO"});
                ++counts_.eio_blocks;
            }
        }
        return failing;
    }

    // A file whose reads find the end before its size, at a block a read
    // can reach; one without failing blocks, so that the two never meet in
    // one read.
    void end_early_at_random(std::vector<eio_fault>& faults)
    {
        int index = 0;
        entry* file = random_file(1, &index);
        if (file == nullptr || !file->eio_blocks.empty())
            return;
        const std::int64_t block = pick(0, static_cast<int>(file->reachable_blocks()) - 1);
        file->ends_at = block * model::BLOCK;
        faults.push_back({lay_.name(index), block, 0, eio_action::eof});
        ++counts_.early_ends;
        ++counts_.audit_faults;
    }

    std::int32_t changed_value(std::int64_t block, std::int32_t current)
    {
        const auto k = static_cast<std::int32_t>(block);
        switch (pick(0, 8)) {
        case 0:
            return model::MARKER;
        case 1:
            return k - 1; // the pattern of the block before
        case 2:
            return k + 1; // and of the block after
        case 3:
            return k; // the value it already has
        case 4:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(current) ^ (1u << pick(0, 31)));
        case 5:
            return 0;
        case 6:
            return -1;
        case 7:
            return INT32_MIN;
        default:
            return static_cast<std::int32_t>(rng_());
        }
    }

    void change_word()
    {
        int index = 0;
        entry* file = random_file(1, &index);
        if (file == nullptr)
            return;
        std::int64_t block = pick(0, static_cast<int>(file->whole_blocks()) - 1);
        const std::int64_t edges[] = {0, 511, 1023, pick(0, 1023)};
        std::int64_t w = edges[pick(0, 3)];
        std::int32_t value = changed_value(block, file->word(block, w));
        counts_.no_ops += value == file->word(block, w);
        kit::poke_word(path(index), block * model::WORDS + w, value);
        model::set_word(*file, block, w, value);
        faults_.push_back({index, block, false, "word " + std::to_string(w) + " = " + std::to_string(value)});
        ++counts_.word_changes;
    }

    // Inside the file mostly; now and then past its end, which grows it.
    void corrupt_block()
    {
        int index = 0;
        entry* file = random_file(0, &index);
        if (file == nullptr)
            return;
        const int whole = static_cast<int>(file->whole_blocks());
        std::int64_t block = whole > 0 && chance(0.9) ? pick(0, whole - 1) : whole + pick(0, 2);
        std::string text = block_text(block, pick(0, 5));
        kit::result r = kit::run_kit("corrupt", {path(index), text});
        expect_damage_run(r, 0, "", "corrupt " + path(index));
        model::damage(*file, block);
        faults_.push_back({index, block, false, "corrupt \"" + text + "\""});
        ++counts_.marker_blocks;
    }

    // A negative block, a missing file or a directory: nothing may change.
    void refused_corrupt()
    {
        int index = pick(0, 999);
        auto it = contents_.find(index);
        std::string why = "fd > -1";
        std::string block = "5";
        if (it != contents_.end() && it->second.fifo) {
            why = "not a patterned file: a FIFO";
        } else if (it != contents_.end() && !it->second.directory) {
            why = "rc == (block * (4096))";
            block = "-" + std::to_string(pick(1, 9));
        }
        kit::result r = kit::run_kit("corrupt", {path(index), block});
        expect_damage_run(r, 2, why, "corrupt " + path(index) + " " + block);
        if (it == contents_.end() && std::filesystem::exists(path(index)))
            note_mismatch("corrupt created the missing file " + path(index));
        ++counts_.refused_damage;
    }

    // Damages every file from index 0 up to the first that is not a file, or
    // all of them.
    void sweep_damage(std::int64_t block)
    {
        int stop = 0;
        while (stop < SET_SIZE && contents_.count(stop) != 0 && !contents_[stop].directory &&
               !contents_[stop].fifo) {
            model::damage(contents_[stop], block);
            faults_.push_back({stop, block, false, "sweepdamage"});
            ++counts_.swept_blocks;
            ++stop;
        }
        kit::result r =
            kit::run_kit("sweepdamage", {lay_.prefix(backing_.path()), block_text(block, pick(0, 5))},
                         run_in(lay_.cwd(backing_.path())));
        if (stop == SET_SIZE) {
            expect_damage_run(r, 0, "", "sweepdamage over a full set");
            return;
        }
        const bool fifo = contents_.count(stop) != 0 && contents_[stop].fifo;
        expect_damage_run(r, 2, fifo ? "not a patterned file: a FIFO" : "fd > -1",
                          "sweepdamage, first non-file at index " + std::to_string(stop));
        if (r.err.find(": " + lay_.prefix(backing_.path()) + std::to_string(stop) + ": ") ==
            std::string::npos)
            note_mismatch("sweepdamage did not stop at index " + std::to_string(stop) + ":\n" + shown(r));
    }

    // A corrupter's run: its status, nothing on stdout, and on a stop one
    // diagnostic line that quotes the failed condition.
    void expect_damage_run(const kit::result& r, int status, const std::string& condition,
                           const std::string& what)
    {
        bool one_line = r.err.empty() || (r.err.back() == '\n' && r.err.find('\n') == r.err.size() - 1);
        bool as_expected = r.status == status && r.out.empty() && one_line &&
                           (condition.empty() ? r.err.empty() : r.err.find(condition) != std::string::npos);
        if (!as_expected)
            note_mismatch(what + ": expected status " + std::to_string(status) + " quoting \"" + condition +
                          "\"; got\n" + shown(r));
    }

    void verify_both(const std::string& root)
    {
        const std::string prefix = lay_.prefix(root);
        const char* programs[] = {"sweepverify", "sweepverifypair"};
        for (int v = 0; v < 2; ++v) {
            model::sweep_outcome o = model::sweep(contents_, prefix, v + 1);
            kit::result actual = kit::run_kit(programs[v], {prefix}, run_in(lay_.cwd(root)));
            if (actual.status != o.expected.status || actual.signal != 0 || actual.out != o.expected.out ||
                actual.err != o.expected.err)
                note_mismatch(std::string(programs[v]) + " \"" + prefix + "\"\nexpected " +
                              shown(o.expected) + "\nactual " + shown(actual));
            count_seen(o, v);
        }
        audit(root);
    }

    // The audit of the same set, of all its names or of the first few, with
    // or without a length every file must have.
    void audit(const std::string& root)
    {
        const std::string prefix = lay_.prefix(root);
        model::audit_options options;
        if (chance(0.3))
            options.files = pick(1, contents_.empty() ? SET_SIZE : contents_.rbegin()->first + 1);
        if (chance(0.5)) {
            entry* f = random_file(0);
            options.blocks = f != nullptr && chance(0.7) ? f->whole_blocks() : pick(0, 12);
        }
        model::audit_outcome o = model::audit(contents_, prefix, options);
        kit::result actual = kit::run_kit("sweepaudit", options.arguments(prefix), run_in(lay_.cwd(root)));
        if (actual.status != o.expected.status || actual.signal != 0 || actual.out != o.expected.out ||
            !actual.err.empty()) {
            std::string args;
            for (const auto& a : options.arguments(prefix))
                args += " \"" + a + "\"";
            note_mismatch("sweepaudit" + args + "\nexpected " + shown(o.expected) + "\nactual " +
                          shown(actual));
        }
        for (const auto& [kind, n] : o.findings)
            counts_.audit_findings[kind] += n;
    }

    void count_seen(const model::sweep_outcome& o, int v)
    {
        const int n = v + 1;
        tally::seen& seen = counts_.verifier[v];
        for (const fault& f : faults_) {
            bool reported = f.eio ? o.read_errors.count({f.index, f.block}) != 0
                                  : o.reported.count({f.index, f.block - f.block % n}) != 0;
            auto checked = o.checked.find(f.index);
            bool read = !f.eio && checked != o.checked.end() && checked->second > f.block;
            if (reported)
                ++seen.reported;
            else if (read)
                ++seen.matched;
            else
                ++seen.unreached;
        }
    }

    void note_mismatch(const std::string& what)
    {
        ++counts_.mismatches;
        ADD_FAILURE() << "seed " << seed_ << " (rerun with SWEEPKIT_SEEDS=" << seed_ << "): " << what
                      << "\nset:\n"
                      << described();
    }

    std::string described() const
    {
        std::string text;
        for (const auto& [index, file] : contents_) {
            text += "  " + lay_.name(index) + ": ";
            text += file.directory ? "directory" : file.fifo ? "fifo" : std::to_string(file.size) + " bytes";
            for (auto b : file.eio_blocks)
                text += ", EIO at " + std::to_string(b);
            if (file.ends_at >= 0)
                text += ", reads end at byte " + std::to_string(file.ends_at);
            text += "\n";
        }
        for (const fault& f : faults_)
            text += "  " + lay_.name(f.index) + " block " + std::to_string(f.block) + ": " + f.how + "\n";
        return text;
    }

    std::mt19937_64 rng_;
    std::uint64_t seed_;
    tally& counts_;
    extent size_;
    kit::temp_dir backing_;
    layout lay_;
    model::set_contents contents_;
    std::vector<fault> faults_;
};

TEST(FidelityMatrix, BothVerifiersAndTheAuditAgreeWithTheModelOnEveryRandomSet)
{
    tally counts;
    counts.no_eio_because = eio_mount::unavailable();
    if (!counts.no_eio_because.empty())
        std::printf("no EIO faults in this run: %s\n", counts.no_eio_because.c_str());
    for (std::uint64_t seed : seeds_to_run())
        matrix_set(seed, counts, seed % 100 == 0 ? extent::all : extent::few).run();

    const std::string summary = counts.summary(seeds_text());
    std::printf("%s\n", summary.c_str());
    std::ofstream(SWEEPKIT_SUMMARY_PATH) << summary << "\n";
    EXPECT_EQ(counts.mismatches, 0);
}

// The pattern of block 123456 is the marker itself, so damage there changes
// no byte and no verifier can see it, while damage beside it shows. The file
// is sparse: only the blocks around 123456 hold their pattern, and the holes
// before them read as zeros, which the model reports as the verifiers must.
class InvisibleDamage : public ::testing::Test {
  protected:
    static constexpr std::int64_t INVISIBLE = model::MARKER;

    InvisibleDamage()
    {
        file_.size = (INVISIBLE + 2) * model::BLOCK;
        for (std::int64_t b = INVISIBLE - 1; b <= INVISIBLE + 1; ++b)
            model::write_pattern(file_, b);
        write_entry(dir_ / "f0", file_);
    }

    // Both verifiers on the file, held against the model of it.
    void expect_verifiers_agree(const std::string& when)
    {
        const model::set_contents set{{0, file_}};
        const std::string prefix = dir_ / "f";
        for (int n : {1, 2}) {
            model::sweep_outcome o = model::sweep(set, prefix, n);
            kit::result r = kit::run_kit(n == 1 ? "sweepverify" : "sweepverifypair", {prefix});
            EXPECT_EQ(r.status, o.expected.status) << when << ", blocks per read " << n;
            EXPECT_EQ(r.out, o.expected.out) << when << ", blocks per read " << n;
            EXPECT_TRUE(r.err == o.expected.err)
                << when << ", blocks per read " << n << ": got " << r.err.size()
                << " bytes of stderr, expected " << o.expected.err.size();
        }
        const model::audit_options one_file{1, {}};
        model::audit_outcome a = model::audit(set, prefix, one_file);
        kit::result r = kit::run_kit("sweepaudit", one_file.arguments(prefix));
        EXPECT_EQ(r.out, a.expected.out) << when;
        EXPECT_EQ(r.err, "") << when;
        EXPECT_EQ(r.status, a.expected.status) << when;
    }

    std::string block_bytes(std::int64_t block) const
    {
        std::string bytes(model::BLOCK, '\0');
        int fd = ::open((dir_ / "f0").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), block * model::BLOCK), model::BLOCK);
        ::close(fd);
        return bytes;
    }

    kit::temp_dir dir_;
    model::entry file_;
};

TEST_F(InvisibleDamage, TheMarkerOnBlock123456ChangesNoByteAndNoReport)
{
    const std::string before = block_bytes(INVISIBLE);

    kit::result r = kit::run_kit("corrupt", {dir_ / "f0", std::to_string(INVISIBLE)});
    ASSERT_EQ(r.status, 0) << r.err;
    model::damage(file_, INVISIBLE);

    EXPECT_TRUE(block_bytes(INVISIBLE) == before);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "f0"), static_cast<std::uintmax_t>(file_.size));
    const model::set_contents set{{0, file_}};
    EXPECT_EQ(model::sweep(set, dir_ / "f", 1).reported.count({0, INVISIBLE}), 0u);
    EXPECT_EQ(model::sweep(set, dir_ / "f", 2).reported.count({0, INVISIBLE}), 0u);
    expect_verifiers_agree("after the damage at 123456");
}

TEST_F(InvisibleDamage, TheMarkerOnTheBlockAfterIsSeen)
{
    kit::result r = kit::run_kit("corrupt", {dir_ / "f0", std::to_string(INVISIBLE + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
    model::damage(file_, INVISIBLE + 1);

    const model::set_contents set{{0, file_}};
    EXPECT_EQ(model::sweep(set, dir_ / "f", 1).reported.count({0, INVISIBLE + 1}), 1u);
    EXPECT_EQ(model::sweep(set, dir_ / "f", 2).reported.count({0, INVISIBLE}), 1u);
    expect_verifiers_agree("after the damage at 123457");
}

} // namespace
