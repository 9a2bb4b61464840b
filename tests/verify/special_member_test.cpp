// Both verifiers on names of a set that are no patterned file: FIFOs,
// sockets, character devices. Each must be passed over with one diagnostic,
// never waited on or read for ever, and the sweep must go on with the next
// index. Every run has a deadline: a program that hangs is killed and fails.
#include "special.hpp"
#include "verifier.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using verifier::bad_blocks;

struct special_case {
    const char* name;
    kit::special kind;
    const char* phrase; // how the diagnostic names the kind
};

void PrintTo(const special_case& c, std::ostream* os)
{
    *os << c.name;
}

class SpecialMember : public verifier::set_test,
                      public testing::WithParamInterface<std::tuple<std::string, special_case>> {
  protected:
    const std::string& program() const { return std::get<0>(GetParam()); }
    const special_case& member() const { return std::get<1>(GetParam()); }

    // Puts the special file at index 1; returns the bytes a writer has put
    // in a FIFO, which must still be there after the run.
    std::string make_special()
    {
        writer_ = kit::make_special(member().kind, file(1));
        if (member().kind != kit::special::fifo_with_writer)
            return {};
        // The pipe holds two patterned blocks for whoever reads it.
        std::string bytes = kit::patterned_bytes(2);
        EXPECT_EQ(::write(writer_.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    // What is left in the FIFO, read without waiting.
    std::string left_in_fifo() const
    {
        std::string bytes(65536, '\0');
        ssize_t n = ::read(writer_.fd(), bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    kit::fifo_end writer_;
};

TEST_P(SpecialMember, IsPassedOverWithOneDiagnosticAndTheSweepGoesOn)
{
    make(0, 4, {2});
    std::string in_pipe = make_special();
    make(2, 4, {0}); // the next index is still swept

    kit::result r = verify(program(), kit::with_deadline());

    ASSERT_FALSE(r.timed_out) << program() << " was still running after " << kit::RUN_DEADLINE.count()
                              << " s";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad_blocks({2}) + program() + ": " + file(1) +
                         ": not a patterned file: " + member().phrase + "; passed over\n" + bad_blocks({0}));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.signal, 0);
    if (member().kind == kit::special::fifo_with_writer) {
        EXPECT_EQ(left_in_fifo(), in_pipe) << "the verifier read from the FIFO";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Members, SpecialMember,
    testing::Combine(
        testing::Values(verifier::SINGLE, verifier::PAIR),
        testing::Values(special_case{"fifo", kit::special::fifo, "a FIFO"},
                        special_case{"fifo_with_a_writer", kit::special::fifo_with_writer, "a FIFO"},
                        special_case{"link_to_dev_zero", kit::special::zero_link, "a character device"},
                        special_case{"link_to_dev_null", kit::special::null_link, "a character device"},
                        special_case{"socket", kit::special::socket, "a socket"})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

class SpecialMembers : public verifier::set_test {};

// Several special files in one set: each is told once, in index order, and
// the run still ends with the same status.
TEST_F(SpecialMembers, EachIsToldOnceInIndexOrder)
{
    ASSERT_EQ(::mkfifo(file(3).c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", file(10).c_str()), 0);
    make(500, 2, {1});
    ASSERT_EQ(::mkfifo(file(999).c_str(), 0644), 0);
    for (const std::string& program : {verifier::SINGLE, verifier::PAIR}) {
        kit::result r = verify(program, kit::with_deadline());
        ASSERT_FALSE(r.timed_out) << program;
        std::string told = program + ": " + file(3) + ": not a patterned file: a FIFO; passed over\n" +
                           program + ": " + file(10) +
                           ": not a patterned file: a character device; passed over\n";
        std::string last = program + ": " + file(999) + ": not a patterned file: a FIFO; passed over\n";
        EXPECT_EQ(r.err, told + bad_blocks({program == verifier::SINGLE ? 1 : 0}) + last) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, 4) << program;
    }
}

} // namespace
