// The shared vocabulary: file names of a set, the word-match rule, the
// marker block, and the escaping that keeps a diagnostic one line.
#include "pattern.hpp"
#include "program.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;
using pattern::MARKER;
using pattern::NAME_SIZE;
using pattern::word;

using words = std::array<word, BLOCK_WORDS>;
using name_buffer = std::array<char, NAME_SIZE>;

// Fills the array without pattern::fill, so the tests compare that function and mismatches with a
// block they had no hand in making.
words patterned(word value)
{
    words w;
    w.fill(value);
    return w;
}

// Goes through the public entry point, so a test that calls this gets whichever compiled version
// was picked at load time. The clone tests rely on that for their "dispatched version" check.
std::uint32_t mismatches(const words& w, word value)
{
    return pattern::mismatches(pattern::const_block(w), value);
}

// Names: "%s%i" into a 1024-byte buffer, never cut short.

struct name_case {
    std::string prefix;
    int index;
    std::string name;
};

// GoogleTest finds PrintTo through the type's namespace and uses it to show the parameter of a
// failing case; without it the struct would appear as raw bytes.
void PrintTo(const name_case& c, std::ostream* os)
{
    *os << '"' << c.prefix << "\" " << c.index;
}

class FormName : public testing::TestWithParam<name_case> {};

TEST_P(FormName, IsThePrefixFollowedByThePlainDecimalIndex)
{
    name_buffer filename;
    // ASSERT, not EXPECT: the buffer starts uninitialised, so after a refusal there may be no
    // terminated string for the next line to read.
    ASSERT_TRUE(pattern::form_name(filename, GetParam().prefix.c_str(), GetParam().index));
    EXPECT_EQ(std::string(filename.data()), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Names, FormName,
                         testing::Values(name_case{"p", 0, "p0"}, name_case{"p", 7, "p7"},
                                         name_case{"p", 10, "p10"}, name_case{"p", 999, "p999"},
                                         name_case{"", 0, "0"}, name_case{"", 999, "999"},
                                         name_case{"dir/", 42, "dir/42"},
                                         name_case{"/a/b/set-", 100, "/a/b/set-100"},
                                         // the prefix is text, never a format
                                         name_case{"%s%n%i", 3, "%s%n%i3"}));

TEST(FormName, FillsTheBufferToTheLastByteWhenTheNameIsExactly1023Bytes)
{
    // 1024 - 1 - 3 gives 1020 characters; "999" brings the name to 1023, and the terminating NUL
    // takes the last byte of the buffer.
    std::string prefix(NAME_SIZE - 1 - 3, 'x');
    name_buffer filename;
    ASSERT_TRUE(pattern::form_name(filename, prefix.c_str(), 999));
    EXPECT_EQ(std::string(filename.data()), prefix + "999");
    EXPECT_TRUE(pattern::set_names_fit(prefix.c_str()));
}

TEST(FormName, RefusesA1024ByteNameInsteadOfCuttingIt)
{
    // One character more than in the test above: 1021 + 3 = 1024, which leaves no byte for the
    // NUL.
    std::string prefix(NAME_SIZE - 3, 'x');
    name_buffer filename;
    // Gives the buffer known content, since a refusing form_name may leave it as it was. No NUL is
    // certain to be there afterwards, which is why the read below is bounded by strnlen.
    filename.fill('?');
    EXPECT_FALSE(pattern::form_name(filename, prefix.c_str(), 999));
    // A cut name would be prefix + "99", an existing file for all we know.
    EXPECT_NE(std::string(filename.data(), strnlen(filename.data(), NAME_SIZE)),
              (prefix + "999").substr(0, NAME_SIZE - 1));
    EXPECT_FALSE(pattern::set_names_fit(prefix.c_str()));
}

TEST(FormName, JudgesTheSetByItsLongestName)
{
    // prefix + "99" fits, prefix + "999" does not: the set is refused whole.
    std::string prefix(NAME_SIZE - 3, 'x');
    name_buffer filename;
    // 1021 + 2 = 1023 characters still leave room for the NUL, so this one name is accepted
    // although the set is not.
    EXPECT_TRUE(pattern::form_name(filename, prefix.c_str(), 99));
    EXPECT_FALSE(pattern::set_names_fit(prefix.c_str()));
    EXPECT_TRUE(pattern::set_names_fit(""));
}

// Escaping for diagnostics: a name can neither split a line nor reach a
// terminal as a control sequence.

struct escape_case {
    // Becomes part of the test's name through the lambda given to the instantiation, so it must be
    // unique and hold only letters, digits and underscores.
    const char* label;
    // Handed to escape as a C string, so a NUL inside it would end the text early.
    std::string text;
    std::string escaped;
};

void PrintTo(const escape_case& c, std::ostream* os)
{
    *os << c.label;
}

// Sizes the buffer with escaped_size, as a caller would, and checks that the returned length
// leaves out the NUL. The check is an EXPECT because GoogleTest's ASSERT macros can only be used
// in functions returning void.
std::string escaped(const std::string& text)
{
    std::vector<char> out(escaped_size(text.size()));
    std::size_t n = escape(out, text.c_str());
    EXPECT_EQ(n, std::strlen(out.data())) << "the length returned is not the length written";
    return std::string(out.data());
}

class Escape : public testing::TestWithParam<escape_case> {};

TEST_P(Escape, GivesTheTextWithItsControlBytesAndBackslashesEscaped)
{
    EXPECT_EQ(escaped(GetParam().text), GetParam().escaped);
}

// Control bytes without a short form become a backslash and three octal digits: 0x1f gives \037
// and 0x7f gives \177. Doubling the backslash keeps the output unambiguous: a newline gives \n,
// while a backslash followed by the letter n gives \\n. Bytes from 0x80 up pass unchanged, whether
// or not they form valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Texts, Escape,
    testing::Values(escape_case{"empty", "", ""}, escape_case{"plain", "set/f12: open", "set/f12: open"},
                    escape_case{"newline", "a\nb", "a\\nb"}, escape_case{"tab", "a\tb", "a\\tb"},
                    escape_case{"carriage_return", "a\rb", "a\\rb"},
                    escape_case{"backslash", "a\\b", "a\\\\b"},
                    escape_case{"escaped_backslash_stays_distinct", "\\n", "\\\\n"},
                    escape_case{"escape_sequence", "\033[31mred", "\\033[31mred"},
                    escape_case{"lowest_control_byte", "\x01", "\\001"},
                    escape_case{"highest_control_byte", "\x1f", "\\037"},
                    escape_case{"delete", "\x7f", "\\177"}, escape_case{"space_and_tilde", " ~", " ~"},
                    escape_case{"utf8", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
                    escape_case{"bytes_above_0x7f_not_utf8", "\x80\xff", "\x80\xff"},
                    escape_case{"the_names_of_a_hostile_directory", "a\nb\033[31m\\c/f7",
                                "a\\nb\\033[31m\\\\c/f7"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Escape, EscapedSizeHoldsTheWorstCase)
{
    // Every byte that takes four, and a backslash, which takes two.
    std::string worst;
    // Starts at 1 because a NUL would end the string. The loop adds 31 - 3 = 28 bytes and 0x7f
    // makes 29, so the escaped text is 116 bytes long and its NUL sits at out[116].
    for (int c = 1; c < 0x20; ++c)
        if (c != '\n' && c != '\t' && c != '\r')
            worst += static_cast<char>(c);
    worst += '\x7f';
    std::vector<char> out(escaped_size(worst.size()));
    EXPECT_EQ(escape(out, worst.c_str()), 4 * worst.size());
    EXPECT_EQ(out[4 * worst.size()], '\0');
}

struct cut_case {
    std::string text;
    std::size_t room; // bytes of out, NUL included
    // What out must hold afterwards: at most room - 1 bytes, as the NUL takes one.
    std::string kept;
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.room << " bytes for the escaped form of " << c.text.size() << " bytes";
}

class EscapeCut : public testing::TestWithParam<cut_case> {};

// When out is full the text is cut, always before an escape sequence that
// would not fit whole, and out stays NUL-terminated within its size.
TEST_P(EscapeCut, StopsWhereOutIsFullWithoutSplittingAnEscape)
{
    const auto& c = GetParam();
    std::vector<char> out(c.room + 1, '#'); // one guard byte past the room given
    // The span leaves out the guard byte, so a terminator written one place too far changes the
    // '#' and is noticed.
    std::size_t n = escape(std::span<char>(out.data(), c.room), c.text.c_str());
    // The value returned is the length actually written, not the length the whole text would have
    // needed.
    EXPECT_EQ(n, c.kept.size());
    EXPECT_EQ(std::string(out.data()), c.kept);
    EXPECT_EQ(out[c.room], '#') << "written past the end of out";
}

// The rooms lie on both sides of each limit. "a\nb" escapes to four characters: with room 4, "a",
// the two-byte \n and the NUL fit and "b" is dropped; with room 3 the escape would not fit whole,
// so only "a" stays. "a\033" needs 1 + 4 + 1 = 6 bytes, so rooms 4 and 5 both give "a".
INSTANTIATE_TEST_SUITE_P(Rooms, EscapeCut,
                         testing::Values(cut_case{"abcdef", 1, ""}, cut_case{"abcdef", 4, "abc"},
                                         cut_case{"abcdef", 7, "abcdef"}, cut_case{"abcdef", 6, "abcde"},
                                         cut_case{"a\nb", 3, "a"}, cut_case{"a\nb", 4, "a\\n"},
                                         cut_case{"a\033", 4, "a"}, cut_case{"a\033", 5, "a"},
                                         cut_case{"a\033", 6, "a\\033"}));

TEST(EscapeCut, EmptyOutIsLeftUntouched)
{
    char guard = '#';
    // With no room at all even the NUL must not be written. The span has size zero but points at a
    // real byte, so an unconditional terminator would show up in guard.
    EXPECT_EQ(escape(std::span<char>(&guard, 0), "abc"), 0u);
    EXPECT_EQ(guard, '#');
}

// The word-match rule.

struct wrong_word {
    int position;
    word value;
    // Must differ from value, or the block would have no mismatch to count.
    word wrong;
};

void PrintTo(const wrong_word& c, std::ostream* os)
{
    *os << "block of " << c.value << ", word " << c.position << " set to " << c.wrong;
}

class OneWrongWord : public testing::TestWithParam<wrong_word> {};

TEST_P(OneWrongWord, MakesTheBlockMismatchByExactlyOne)
{
    words w = patterned(GetParam().value);
    w[static_cast<std::size_t>(GetParam().position)] = GetParam().wrong;
    EXPECT_EQ(mismatches(w, GetParam().value), 1u);
}

// Several pairs differ in a single bit, such as 0 and INT32_MIN, or -1 and INT32_MAX, which differ
// only in the sign bit. A comparison that looked at part of the word would miss them.
INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, OneWrongWord,
                         testing::Values(wrong_word{0, 3, 4}, wrong_word{511, 3, 2}, wrong_word{1023, 3, 0},
                                         wrong_word{0, 0, 1}, wrong_word{511, 0, -1},
                                         wrong_word{1023, 0, INT32_MIN}, wrong_word{0, MARKER, MARKER + 1},
                                         wrong_word{511, -1, INT32_MAX},
                                         wrong_word{1023, INT32_MAX, INT32_MAX ^ 0x100},
                                         // a word that differs from the value only in its top byte
                                         wrong_word{1023, 5, 5 | 0x01000000}));

TEST(Mismatches, CountsEveryWordThatDiffers)
{
    EXPECT_EQ(mismatches(patterned(9), 9), 0u);
    EXPECT_EQ(mismatches(patterned(9), 8), BLOCK_WORDS);
    words w = patterned(9);
    // Six distinct places, with neighbours on both sides of the block's middle (511 and 512).
    // Counted against 10 instead of 9 the result turns round: 1024 - 6 = 1018 words differ.
    for (int p : {1, 2, 100, 511, 512, 1000})
        w[static_cast<std::size_t>(p)] = 10;
    EXPECT_EQ(mismatches(w, 9), 6u);
    EXPECT_EQ(mismatches(w, 10), BLOCK_WORDS - 6);
}

TEST(Mismatches, AZeroBlockMatchesBlockZeroOnly)
{
    words zero{};
    EXPECT_EQ(mismatches(zero, 0), 0u);
    // 256, 0x10000 and 0x1000000 have a zero low byte, so comparing only the low bytes would
    // wrongly match them with a zero block.
    for (word v : {1, -1, 2, 256, 0x10000, 0x1000000, INT32_MIN, INT32_MAX, MARKER})
        EXPECT_EQ(mismatches(zero, v), BLOCK_WORDS) << "value " << v;
}

TEST(Pattern, BlockValueIsTheBlockNumberAsA32BitWord)
{
    EXPECT_EQ(pattern::block_value(0), 0);
    EXPECT_EQ(pattern::block_value(5), 5);
    EXPECT_EQ(pattern::block_value(INT32_MAX), INT32_MAX);
}

// The marker.

std::array<unsigned char, 4> marker_bytes()
{
    // 123456 is 0x0001E240, written here lowest byte first, the order a little-endian machine
    // keeps it in memory.
    return {0x40, 0xE2, 0x01, 0x00};
}

// Checks the block as words and then as raw bytes, so that the marker's layout in memory is fixed
// as well as its value. The ASSERT in the loop leaves only this helper, at the first wrong word;
// the calling test goes on.
void expect_marker_block(const words& w)
{
    EXPECT_EQ(mismatches(w, 123456), 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(w.data());
    for (std::size_t i = 0; i < BLOCK_SIZE; i += 4)
        ASSERT_EQ(std::memcmp(bytes + i, marker_bytes().data(), 4), 0) << "at byte " << i;
}

TEST(Corrupt, LeavesOnlyMarkersWhateverTheBlockHeld)
{
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(20261222);
    words noise;
    for (word& x : noise)
        x = static_cast<word>(random());
    words all_ones;
    all_ones.fill(-1);
    // w is a copy because the elements of a braced list are const and corrupt writes in place.
    for (words w : {words{}, all_ones, patterned(7), patterned(MARKER), noise}) {
        pattern::corrupt(w);
        expect_marker_block(w);
    }
}

// The marker is also a valid pattern: block 123456 still counts zero mismatches after being
// corrupted, so damage there cannot be told by its content.
TEST(Corrupt, MarkerBlockIsThePatternOfBlock123456)
{
    EXPECT_EQ(MARKER, 123456);
    words marked{};
    pattern::corrupt(marked);
    words block{};
    pattern::fill(block, 123456);
    EXPECT_EQ(marked, block);
    EXPECT_EQ(mismatches(marked, 123456), 0u);
    EXPECT_EQ(mismatches(marked, 123455), BLOCK_WORDS);
}

TEST(Fill, WritesTheBlockNumberIntoEveryWord)
{
    words w;
    // Starts from a value other than the one expected, so that a word fill skipped would stay
    // visible.
    w.fill(-7);
    pattern::fill(w, 3);
    EXPECT_EQ(w, patterned(3));
}

// Both compiled versions of mismatches: the program picks one at load time
// by the processor, so a fault in the other would pass unseen on this
// machine. The resolver gcc emits for target_clones reads libgcc's processor
// model; clearing its AVX2 bit makes it hand out the default version.

using mismatches_fn = std::uint32_t (*)(pattern::const_block, word);
using intact_fn = bool (*)(pattern::const_block, word);

// Mirrors the start of the __cpu_model object that libgcc defines. The three leading fields must
// keep their number and size, or features would lie at the wrong offset and resolved would change
// something else. One features word is enough here, since bits 10 and 15 both lie in the first 32.
struct processor_model {
    unsigned vendor, type, subtype;
    unsigned features[1];
};
// libgcc's numbering of processor features
constexpr unsigned FEATURE_AVX2 = 10;
constexpr unsigned FEATURE_AVX512F = 15;

} // namespace

extern "C" {
extern processor_model __cpu_model;
int __cpu_indicator_init();
// Weak: absent when the function is built without clones.
[[gnu::weak]] mismatches_fn
mismatches_resolver() __asm__("_ZN7pattern10mismatchesESt4spanIKiLm1024EEi.resolver");
// The asm label ties this declaration to the resolver's mangled symbol, which spells out the
// parameters: a std::span<const int, 1024> and an int. Changing the signature of intact means
// changing this string too; otherwise the weak reference is null and the tests skip.
[[gnu::weak]] intact_fn intact_resolver() __asm__("_ZN7pattern6intactESt4spanIKiLm1024EEi.resolver");
}

namespace {

// The version a resolver hands out on this processor without the features
// in cleared.
template <class Fn>
Fn resolved(Fn (*resolver)(), unsigned cleared)
{
    // Must come before the bits are cleared: once the model is filled, a further call by the
    // resolver returns at once and does not set them again.
    __cpu_indicator_init();
    unsigned saved = __cpu_model.features[0];
    __cpu_model.features[0] &= ~cleared;
    Fn fn = resolver();
    // The model is shared by the whole process and __builtin_cpu_supports reads it too, so the
    // saved bits go back before anything else asks.
    __cpu_model.features[0] = saved;
    return fn;
}

// With true nothing is cleared, so a processor without AVX2 gets the default version from both
// calls.
mismatches_fn clone_for(bool avx2)
{
    return resolved(mismatches_resolver, avx2 ? 0u : 1u << FEATURE_AVX2);
}

std::uint32_t naive_mismatches(const words& w, word value)
{
    std::uint32_t bad = 0;
    for (word x : w)
        if (x != value)
            ++bad;
    return bad;
}

// Blocks near the pattern, with a random number of words wrong at random
// places, and wholly random ones.
words random_block(std::mt19937& random, word value)
{
    words w = patterned(value);
    // Zero is included, so some blocks stay intact and the tests also see the answer "no
    // mismatch".
    std::uniform_int_distribution<int> count(0, 40);
    std::uniform_int_distribution<std::size_t> where(0, BLOCK_WORDS - 1);
    // About one block in eight is random throughout, with roughly a quarter of its words set to
    // the right value so that matches and mismatches lie mixed.
    if (random() % 8 == 0) {
        for (word& x : w)
            x = static_cast<word>(random() % 4 == 0 ? static_cast<std::uint32_t>(value) : random());
        return w;
    }
    // Flips one bit of value, not of the word already stored, so picking a place twice leaves it
    // wrong instead of repairing it. The number of wrong words can therefore be below n, which is
    // why callers count them with naive_mismatches.
    for (int n = count(random); n > 0; --n)
        w[where(random)] = static_cast<word>(value ^ static_cast<word>(1u << (random() % 32)));
    return w;
}

TEST(MismatchesClones, DefaultAndAvx2AgreeWithANaiveCount)
{
    if (mismatches_resolver == nullptr)
        GTEST_SKIP() << "no resolver for pattern::mismatches: built without target_clones, or its "
                        "signature changed and the name declared here no longer matches";
    mismatches_fn plain = clone_for(false);
    mismatches_fn wide = clone_for(true);
    bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) {
        // Two equal pointers would mean that one version is tested twice and the other not at all.
        EXPECT_NE(plain, wide) << "both clone choices gave the same version";
    }
    std::mt19937 random(4096);
    for (int round = 0; round < 2000; ++round) {
        word value = static_cast<word>(random());
        words w = random_block(random, value);
        std::uint32_t expected = naive_mismatches(w, value);
        ASSERT_EQ(plain(w, value), expected) << "default version, round " << round;
        if (has_avx2) {
            ASSERT_EQ(wide(w, value), expected) << "AVX2 version, round " << round;
        }
        ASSERT_EQ(mismatches(w, value), expected) << "dispatched version, round " << round;
    }
    // Comes after the loop, so the default version has been checked in full before the test is
    // reported as skipped.
    if (!has_avx2)
        GTEST_SKIP() << "this processor has no AVX2; only the default version was checked";
}

// intact has an AVX-512 version too. Each version this processor can run is
// handed a wrong word at every place in the block, in the lowest and the
// highest bit, in a block that starts off a vector boundary as well as on one.
struct intact_version {
    const char* name;
    // Null stands for no requirement, which supports answers with true.
    const char* feature; // what the processor needs to run it
    unsigned cleared;    // the features taken away to be handed it
};

// The resolver prefers the most capable version the model allows, so each row clears the features
// above the one it wants. The shift binds tighter than the bar: the first mask is 0x400 | 0x8000 =
// 0x8400.
constexpr intact_version INTACT_VERSIONS[] = {
    {"default", nullptr, 1u << FEATURE_AVX2 | 1u << FEATURE_AVX512F},
    {"AVX2", "avx2", 1u << FEATURE_AVX512F},
    {"AVX-512", "avx512f", 0},
};

bool supports(const char* feature)
{
    if (feature == nullptr)
        return true;
    const std::string f = feature;
    // __builtin_cpu_supports accepts only a string literal, hence a branch for each name instead
    // of passing feature on. Any name but "avx2" is answered as AVX-512F, so a new kind of row
    // needs its own branch.
    return f == "avx2" ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("avx512f");
}

TEST(IntactClones, EveryVersionFindsOneWrongWordAnywhere)
{
    if (intact_resolver == nullptr)
        GTEST_SKIP() << "no resolver for pattern::intact: built without target_clones, or its "
                        "signature changed and the name declared here no longer matches";
    // One word more than a block, so that a whole block still fits when it starts at offset 1.
    std::vector<word> room(BLOCK_WORDS + 1);
    std::vector<intact_fn> seen;
    for (const intact_version& v : INTACT_VERSIONS) {
        if (!supports(v.feature))
            continue;
        intact_fn fn = resolved(intact_resolver, v.cleared);
        for (intact_fn other : seen)
            ASSERT_NE(fn, other) << "the " << v.name << " version is one already checked";
        seen.push_back(fn);
        // The two starts are 4 bytes apart, so at most one of them can lie on a vector boundary.
        for (std::size_t offset : {0, 1}) {
            pattern::block w(room.data() + offset, BLOCK_WORDS);
            for (word value : {0, 5, -1, MARKER, INT32_MIN}) {
                pattern::fill(w, value);
                ASSERT_TRUE(fn(w, value)) << v.name << ", block of " << value;
                // Adding 1 cannot overflow, as INT32_MAX is not among the values.
                ASSERT_FALSE(fn(w, value + 1)) << v.name << ", block of " << value;
                for (std::size_t p = 0; p < BLOCK_WORDS; ++p)
                    for (unsigned bit : {0u, 31u}) {
                        // The shift is done before the exclusive or, and in unsigned arithmetic so
                        // that bit 31 is well defined. For value 5, bit 0 gives 4 and bit 31 gives
                        // 0x80000005.
                        w[p] = static_cast<word>(static_cast<std::uint32_t>(value) ^ 1u << bit);
                        ASSERT_FALSE(fn(w, value)) << v.name << ", word " << p << ", bit " << bit;
                        // Puts the word back, so that each call sees exactly one wrong word and
                        // cannot pass thanks to an earlier one.
                        w[p] = value;
                    }
            }
        }
    }
    if (seen.size() < std::size(INTACT_VERSIONS))
        GTEST_SKIP() << "this processor runs " << seen.size() << " of the versions; only those were checked";
}

TEST(IntactClones, EveryVersionAgreesWithTheDispatchedOneAndANaiveCount)
{
    if (intact_resolver == nullptr)
        GTEST_SKIP() << "no resolver for pattern::intact";
    std::mt19937 random(8192);
    for (int round = 0; round < 2000; ++round) {
        word value = static_cast<word>(random());
        words w = random_block(random, value);
        // Intact blocks come only from random_block drawing a count of zero, or about 43 of the
        // 2000 rounds; the others expect false.
        const bool expected = naive_mismatches(w, value) == 0;
        ASSERT_EQ(pattern::intact(w, value), expected) << "dispatched version, round " << round;
        for (const intact_version& v : INTACT_VERSIONS)
            if (supports(v.feature)) {
                ASSERT_EQ(resolved(intact_resolver, v.cleared)(w, value), expected) << v.name << ", round " << round;
            }
    }
}

} // namespace
