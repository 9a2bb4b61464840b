/*
 * Turns each finding into one line on standard output, as text or as a JSON object. A finding's
 * method calls begin, which counts it, erases the shown progress and opens the line, then writes
 * details with put, and closes with end; nothing else may be written in between. All output goes
 * through put, which hands each printf result to account_. The forms of the name sit in buffers
 * outside the class, shared by every report and reused while the index stays the same. Temporary
 * files bypass begin and are no findings; in JSON their names wait in temporary_json_ until
 * summary.
 */
#include "audit_report.hpp"

#include "count.hpp"
#include "leftover.hpp"
#include "pattern.hpp"
#include "program.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace audit {
namespace {

// The longest name written: a set name, or the temporary name of one
// (NAME.PID.partial).
constexpr std::size_t NAME_SIZE = pattern::NAME_SIZE + sizeof ".2147483647" - 1 + sizeof leftover::SUFFIX - 1;

// The name for people, C-escaped as in diagnostics; for JSON, valid UTF-8
// with JSON's escapes, and in hex when that could not keep every byte.
char human_name[escaped_size(NAME_SIZE)];
char json_name[6 * NAME_SIZE + 1]; // \u001f is the longest form of a byte
char hex_name[2 * NAME_SIZE + 1];
// Belongs to the name last put in json_name. hex_name is current only while this is true, so test
// it before reading hex_name.
bool hex_needed = false;

// The length of the valid UTF-8 sequence at p, or 0 if the byte at p does
// not start one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_length(const unsigned char* p)
{
    // The default bounds take any continuation byte; a second byte gets narrower ones where its
    // lead byte needs them.
    auto follows = [](unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return c >= lo && c <= hi;
    };
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. The bytes
    // c3 a9 pass and give 2.
    if (c >= 0xc2 && c <= 0xdf)
        return follows(p[1]) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // After e0, a second byte below a0 would be an overlong form of something under U+0800;
        // after ed, one above 9f would be a surrogate. The && below stops at the first byte that
        // fails, so p[2] is read only once p[1] is known not to be the NUL.
        const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
        const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
        return follows(p[1], lo, hi) && follows(p[2]) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // The same for four bytes: f0 needs 90 or more to reach U+10000, and f4 needs 8f or less
        // to stay within U+10FFFF.
        const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
        return follows(p[1], lo, hi) && follows(p[2]) && follows(p[3]) ? 4 : 0;
    }
    // Left over are stray continuation bytes, c0, c1 and f5 to ff.
    return 0;
}

// A NUL ends the name, and is no continuation byte, so no sequence is read
// past it.
void form_json(const char* name)
{
    char* out = json_name;
    hex_needed = false;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p != '\0') {
        const unsigned char c = *p;
        const std::size_t n = utf8_length(p);
        // One bad byte gives one replacement character, and reading resumes at the very next byte,
        // so valid text after it survives. The name 61 ff 62 becomes a, U+FFFD, b, with 61ff62 as
        // its hex form.
        if (n == 0) {
            out = std::strcpy(out, "\xef\xbf\xbd") + 3; // U+FFFD
            hex_needed = true;
            ++p;
            continue;
        }
        if (n > 1) {
            out = static_cast<char*>(std::memcpy(out, p, n)) + n;
            p += n;
            continue;
        }
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                                        : nullptr;
        if (named != nullptr)
            out += std::sprintf(out, "%s", named);
        else if (c < 0x20 || c == 0x7f)
            out += std::sprintf(out, "\\u%04x", c);
        else
            *out++ = static_cast<char>(c);
        ++p;
    }
    *out = '\0';
    if (!hex_needed)
        return;
    // The whole name goes into hex, not just the bad bytes, so a reader can rebuild it from this
    // field alone.
    char* hex = hex_name;
    for (p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p)
        hex += std::sprintf(hex, "%02x", *p);
}

// "EIO"; the number itself for an errno the C library has no name for.
const char* errno_name(int err)
{
    // The number lives in a static buffer that the next unnamed errno overwrites: use the result
    // before calling again.
    static char number[16];
    if (const char* name = strerrorname_np(err))
        return name;
    std::snprintf(number, sizeof number, "%d", err);
    return number;
}

// The bits a flipped word differs in from what it should hold.
std::uint32_t flipped(const place& p)
{
    // A set bit is a bit that flipped: expected 5 and found 7 give 2, bit 1 alone.
    return static_cast<std::uint32_t>(p.found) ^ static_cast<std::uint32_t>(p.expected);
}

// The causes where a whole block carries one origin, in what.from. Torn is not among them: its
// origins differ by sector and are kept in the listed places.
bool whole_other_write(cause c)
{
    return c == cause::stale || c == cause::ahead || c == cause::misdirected || c == cause::foreign;
}

} // namespace

void report::form(int index, const char* name)
{
    // The index alone is compared, so an index must come with the same name each time. Whatever
    // else writes to the buffers has to reset formed_, as temporary does.
    if (formed_ == index)
        return;
    formed_ = index;
    if (json_)
        form_json(name);
    else
        escape(human_name, name);
}

void report::put(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    // vprintf returns a negative number on an output error. The callers here don't look at it;
    // account_ is where it is kept.
    account_.note(std::vprintf(format, args));
    va_end(args);
}

void report::begin(const char* kind, int index, const char* name)
{
    // Read through findings(). The summary prints the number in its totals instead, so that one
    // has to be set by the caller.
    ++findings_;
    shown_.erase();
    form(index, name);
    if (!json_) {
        put("%s: ", human_name);
        return;
    }
    // The object is left open for the caller's fields, each of which starts with its own comma.
    // kind is written unescaped, so it must be a plain literal.
    put("{\"kind\":\"%s\",\"index\":%d,\"name\":\"%s\"", kind, index, json_name);
    if (hex_needed)
        put(",\"name_hex\":\"%s\"", hex_name);
}

void report::end()
{
    put(json_ ? "}\n" : "\n");
}

void report::bad(int index, const char* name, const bad_run& run, std::uint32_t acknowledged)
{
    begin(acknowledged != 0 ? "lost" : "bad", index, name);
    // The text has no place for the generation; printf ignores the surplus argument.
    if (acknowledged != 0)
        put(json_ ? ",\"acknowledged\":%" PRIu32 : "acknowledged write lost: ", acknowledged);
    const diagnosis& what = run.what;
    const char* why = cause_name(what.why);
    const pattern::word expected = what.first_wrong.expected;
    // Marker and zeros match none of the branches below, in either format: the cause already says
    // what the blocks hold.
    if (json_) {
        put(",\"first\":%" PRId64 ",\"count\":%" PRId64 ",\"cause\":\"%s\"", run.first, run.count, why);
        if (what.why == cause::misplaced) {
            put(",\"holds\":%" PRId32, what.holds);
        } else if (what.why == cause::bitflips) {
            // words and bits are sums over the run, while flips stops at LISTED. With 70 flipped
            // words, words is 70, flips has 64 entries and unlisted says 6.
            put(",\"words\":%" PRIu32 ",\"bits\":%" PRIu32 ",\"flips\":[", what.words, what.bits);
            for (int i = 0; i < run.listed_count; ++i) {
                const place& p = run.listed[i];
                put("%s{\"block\":%" PRId64 ",\"word\":%" PRIu32 ",\"xor\":%" PRIu32 "}", i ? "," : "",
                    p.block, p.at, flipped(p));
            }
            put("]");
        } else if (what.why == cause::torn) {
            put(",\"sectors\":%" PRIu32 ",\"wrong_sectors\":[", what.sectors);
            for (int i = 0; i < run.listed_count; ++i) {
                put("%s{\"block\":%" PRId64 ",\"sector\":%" PRIu32, i ? "," : "", run.listed[i].block,
                    run.listed[i].at);
                // Only a stamped set's sectors tell where they came from; otherwise from is just
                // its default and must not be printed.
                if (what.stamped) {
                    put(",\"holds\":");
                    origin(run.listed[i].from, what.own_set, true);
                }
                put("}");
            }
            put("]");
        } else if (whole_other_write(what.why)) {
            stamped(run);
        } else if (what.why == cause::other) {
            // first_wrong is that of the run's first block, so run.first is the block it lies in.
            put(",\"words\":%" PRIu32 ",\"first_wrong\":{\"block\":%" PRId64 ",\"word\":%" PRIu32
                ",\"expected\":%" PRId32 ",\"found\":%" PRId32 "}",
                what.words, run.first, what.first_wrong.word, expected, what.first_wrong.found);
        }
        if (run.unlisted > 0)
            put(",\"unlisted\":%" PRId64, run.unlisted);
    } else {
        char range[64];
        pattern::put_run(range, run.first, run.count);
        put("bad block%s %s: %s", plural(run.count), range, why);
        if (what.why == cause::misplaced && run.count == 1) {
            put(", holds %" PRId32, what.holds);
        } else if (what.why == cause::misplaced) {
            // The text gives the run's last value too, taking the blocks to hold consecutive
            // values: holds 500 with count 4 asks for the value of block 503. The cast keeps a
            // negative word from becoming a negative block number.
            const auto last = pattern::block_value(static_cast<std::uint32_t>(what.holds) + (run.count - 1));
            put(", holds %" PRId32 " to %" PRId32, what.holds, last);
        } else if (what.why == cause::bitflips) {
            put(", %" PRIu32 " word%s, %" PRIu32 " bit%s:", what.words, plural(what.words), what.bits,
                plural(what.bits));
            for (int i = 0; i < run.listed_count; ++i) {
                const place& p = run.listed[i];
                put("%s block %" PRId64 " word %" PRIu32 " xor 0x%08" PRIx32, i ? "," : "", p.block, p.at,
                    flipped(p));
            }
        } else if (what.why == cause::torn) {
            put(", %" PRIu32 " sector%s:", what.sectors, plural(what.sectors));
            for (int i = 0; i < run.listed_count; ++i) {
                put("%s block %" PRId64 " sector %" PRIu32, i ? "," : "", run.listed[i].block,
                    run.listed[i].at);
                if (what.stamped) {
                    put(" holds ");
                    origin(run.listed[i].from, what.own_set, true);
                }
            }
        } else if (whole_other_write(what.why)) {
            stamped(run);
        } else if (what.why == cause::other) {
            put(", %" PRIu32 " word%s: first wrong block %" PRId64 " word %" PRIu32 " expected %" PRId32
                " found %" PRId32,
                what.words, plural(what.words), run.first, what.first_wrong.word, expected,
                what.first_wrong.found);
        }
        if (run.unlisted > 0)
            put(", and %" PRId64 " more", run.unlisted);
    }
    end();
}

void report::origin(const stamp::origin& o, std::uint64_t own_set, bool sector, std::int64_t count)
{
    // JSON names the set even when it is the audited one, and ignores count, which the line
    // already carries. The set is a hex string because readers that keep numbers as doubles would
    // round 64 bits.
    if (json_) {
        put("{\"set\":\"%016" PRIx64 "\",\"file\":%" PRIu32 ",\"block\":%" PRIu64, o.set, o.file, o.block);
        if (sector)
            put(",\"sector\":%" PRIu32, o.sector);
        put(",\"generation\":%" PRIu32 "}", o.generation);
        return;
    }
    if (o.set != own_set)
        put("set %016" PRIx64 " ", o.set);
    // The range is inclusive: block 40 with count 3 prints 40-42. count must be at least 1.
    if (count == 1)
        put("file %" PRIu32 " block %" PRIu64, o.file, o.block);
    else
        put("file %" PRIu32 " blocks %" PRIu64 "-%" PRIu64, o.file, o.block,
            o.block + static_cast<std::uint64_t>(count - 1));
    if (sector)
        put(" sector %" PRIu32, o.sector);
    put(" generation %" PRIu32, o.generation);
}

// A block of another write: stale and ahead say the generation against the
// one expected, misdirected and foreign where the block belongs.
void report::stamped(const bad_run& run)
{
    const diagnosis& what = run.what;
    // JSON gives the same fields for all four causes; the text gives only what sets the cause
    // apart.
    if (json_) {
        put(",\"holds\":");
        origin(what.from, what.own_set, false);
        put(",\"expected_generation\":%" PRIu32, what.expected_generation);
        return;
    }
    if (what.why == cause::stale) {
        put(", generation %" PRIu32 " of %" PRIu32, what.from.generation, what.expected_generation);
    } else if (what.why == cause::ahead) {
        put(", generation %" PRIu32 ", expected %" PRIu32, what.from.generation, what.expected_generation);
    } else {
        put(", holds ");
        origin(what.from, what.own_set, false, run.count);
    }
}

void report::unreadable(int index, const char* name, std::int64_t first, std::int64_t count, int err)
{
    errno_run("read_error", index, name, first, count, err, "unreadable", "");
}

void report::intermittent(int index, const char* name, std::int64_t first, std::int64_t count, int err)
{
    errno_run("intermittent", index, name, first, count, err, "intermittent read error,",
              ", read on a second try");
}

void report::errno_run(const char* kind, int index, const char* name, std::int64_t first, std::int64_t count,
                       int err, const char* before, const char* after)
{
    begin(kind, index, name);
    if (json_) {
        put(",\"block\":%" PRId64 ",\"count\":%" PRId64 ",\"errno\":\"%s\"", first, count, errno_name(err));
    } else {
        char range[64];
        pattern::put_run(range, first, count);
        // Both errno strings can share one call because errno_name never writes to strerror's
        // buffer.
        put("%s block%s %s: %s (%s)%s", before, plural(count), range, errno_name(err), std::strerror(err), after);
    }
    end();
}

void report::lost_missing(int index, const char* name, std::uint32_t acknowledged)
{
    // The same kind and acknowledged field as bad uses for a lost write, so a program can select
    // both alike; the cause tells them apart.
    begin("lost", index, name);
    if (json_)
        put(",\"acknowledged\":%" PRIu32 ",\"cause\":\"missing\"", acknowledged);
    else
        put("acknowledged write lost: missing");
    end();
}

void report::temporary(const char* name)
{
    shown_.erase();
    // The shared buffers are about to hold this name. Without the reset, another finding for the
    // index formed last would be printed under the temporary file's name.
    formed_ = -1;
    if (json_) {
        form_json(name);
        // Builds the inside of a JSON array, with a comma before every name but the first. Nothing
        // is written now; summary adds the brackets.
        temporary_json_ += temporary_json_.empty() ? "\"" : ",\"";
        temporary_json_ += json_name;
        temporary_json_ += "\"";
        return;
    }
    escape(human_name, name);
    put("%s: temporary file of a sweepfill that did not finish, not a finding\n", human_name);
}

void report::missing(int index, const char* name)
{
    begin("missing", index, name);
    if (!json_)
        put("missing");
    end();
}

void report::open_error(int index, const char* name, int err)
{
    begin("open_error", index, name);
    if (json_)
        put(",\"errno\":\"%s\"", errno_name(err));
    else
        put("open error: %s (%s)", errno_name(err), std::strerror(err));
    end();
}

void report::special(int index, const char* name, member::kind type)
{
    begin("special", index, name);
    // Either format takes exactly one string, so one call serves both; keep it so when changing
    // one.
    put(json_ ? ",\"type\":\"%s\"" : "special file: %s", member::kind_name(type));
    end();
}

void report::ended_early(int index, const char* name, std::int64_t reached, std::int64_t at_open)
{
    sizes("ended_early", index, name, reached, at_open, "read ended early: %" PRId64 " of %" PRId64 " bytes",
          reached, at_open);
}

void report::size_changed(int index, const char* name, std::int64_t at_open, std::int64_t now)
{
    // The two formats order the sizes differently, hence both pairs. A file of 8192 bytes cut to
    // 4096 gives bytes 4096 and at_open 8192 in JSON, but 8192 and then 4096 in the text.
    sizes("size_changed", index, name, now, at_open,
          "size changed while read: %" PRId64 " bytes at open, %" PRId64 " after", at_open, now);
}

// text is itself a printf format and must hold exactly two PRId64 conversions, for first and
// second.
void report::sizes(const char* kind, int index, const char* name, std::int64_t bytes, std::int64_t at_open,
                   const char* text, std::int64_t first, std::int64_t second)
{
    begin(kind, index, name);
    if (json_)
        put(",\"bytes\":%" PRId64 ",\"at_open\":%" PRId64, bytes, at_open);
    else
        put(text, first, second);
    end();
}

void report::not_whole(int index, const char* name, std::int64_t bytes)
{
    begin("not_whole", index, name);
    put(json_ ? ",\"bytes\":%" PRId64 : "size %" PRId64 " bytes: not whole blocks", bytes);
    end();
}

void report::length(int index, const char* name, std::int64_t blocks, std::int64_t expected)
{
    begin("length", index, name);
    if (json_)
        put(",\"blocks\":%" PRId64 ",\"expected\":%" PRId64, blocks, expected);
    else
        put("length %" PRId64 " block%s: expected %" PRId64, blocks, plural(blocks), expected);
    end();
}

void report::progress(int names)
{
    // Written without begin, so it does not count as a finding; in text mode nothing is written.
    if (json_)
        put("{\"kind\":\"progress\",\"names\":%d}\n", names);
}

void report::summary(const totals& t, const stamped_set& stamps, const ledger& acks)
{
    shown_.erase();
    if (json_) {
        put("{\"kind\":\"summary\",\"names\":%d,\"files\":%d,\"blocks\":%" PRId64 ",\"bad_blocks\":%" PRId64
            ",\"unreadable_blocks\":%" PRId64 ",\"findings\":%" PRId64,
            t.names, t.files, t.blocks, t.bad_blocks, t.unreadable_blocks, t.findings);
        if (stamps.is_stamped()) {
            put(",\"set\":\"%016" PRIx64 "\",\"generation\":%" PRIu32 ",\"generation_from\":", stamps.set(),
                stamps.expected());
            // The order matters: a generation given by the user is named first, then the
            // journal's. Only when neither applies is the block named that the generation was
            // learned from.
            if (stamps.asked())
                put("\"given\"");
            else if (stamps.journal())
                put("\"journal\"");
            else
                put("{\"index\":%d,\"block\":%" PRId64 "}", stamps.known_file(), stamps.known_block());
            put(",\"highest_generation\":%" PRIu32, stamps.highest());
        }
        // The temporary files stand beside the journal object, not in it, yet appear only when a
        // journal is in use; with none found the array is empty.
        if (acks.on())
            put(",\"journal\":{\"acknowledged\":%d,\"unacknowledged\":%d,\"missing_unacknowledged\":%d,"
                "\"lost_files\":%d,\"lost_blocks\":%" PRId64 ",\"in_flight_blocks\":%" PRId64
                ",\"torn_last_line\":%s,\"damaged_lines\":%ld},\"temporary_files\":[%s]",
                t.acknowledged, t.unacknowledged, t.missing_unacknowledged, t.lost_files, t.lost_blocks, t.in_flight,
                acks.torn_tail() ? "true" : "false", acks.damaged(), temporary_json_.c_str());
        put("}\n");
        return;
    }
    put("%s: %d name%s, %d file%s read, %" PRId64 " block%s, %" PRId64 " bad block%s, %" PRId64
        " unreadable block%s, %" PRId64 " finding%s",
        program_invocation_short_name, t.names, plural(t.names), t.files, plural(t.files), t.blocks,
        plural(t.blocks), t.bad_blocks, plural(t.bad_blocks), t.unreadable_blocks,
        plural(t.unreadable_blocks), t.findings, plural(t.findings));
    if (stamps.is_stamped()) {
        put("; stamped set %016" PRIx64 ", generation %" PRIu32 " expected", stamps.set(), stamps.expected());
        if (stamps.asked())
            put(" (given)");
        else if (stamps.journal())
            put(" (the journal's newest)");
        else
            put(" (file %d block %" PRId64 "'s)", stamps.known_file(), stamps.known_block());
        // The text mentions the highest generation only when it exceeds the expected one, whereas
        // JSON always has it.
        if (stamps.highest() > stamps.expected())
            put(", %" PRIu32 " the highest found", stamps.highest());
    }
    if (acks.on()) {
        // The missing files in parentheses are part of those not acknowledged, not in addition to
        // them.
        put("; journal: %d file%s acknowledged, %d not (%d missing), %" PRId64 " acknowledged block%s lost in %d file%s, %"
            PRId64 " block%s in flight, %d temporary file%s",
            t.acknowledged, plural(t.acknowledged), t.unacknowledged, t.missing_unacknowledged, t.lost_blocks,
            plural(t.lost_blocks), t.lost_files, plural(t.lost_files), t.in_flight, plural(t.in_flight), t.temporary,
            plural(t.temporary));
        if (acks.torn_tail())
            put(", its torn last line accepted");
        if (acks.damaged() > 0)
            put(", %ld damaged line%s left out", acks.damaged(), plural(acks.damaged()));
    }
    put("\n");
}

} // namespace audit
