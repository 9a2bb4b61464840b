#pragma once
// The files sweepfill is writing, under their temporary names, and the
// signals that remove them on the way out. One file at a time by default;
// with --streams, up to MAX_FILES at once, each in a slot of its own.
#include "leftover.hpp"
#include "pattern.hpp"

#include <csignal>
#include <span>
#include <sys/types.h>

namespace unfinished {

// A file is written as NAME.PID.partial and takes its set name NAME only
// once it is whole and on stable storage. Set names end in a digit, so no
// set of any prefix has such a name, and a verifier never opens one. The
// size holds the temporary name of every set name that fits its own.
constexpr const char* SUFFIX = leftover::SUFFIX;
constexpr std::size_t NAME_SIZE = pattern::NAME_SIZE + sizeof ".2147483647" - 1 + sizeof leftover::SUFFIX - 1;

// The most files written at once, and so the slots there are.
constexpr int MAX_FILES = 64;

// The temporary name of the set name `name` for the process pid.
[[nodiscard]] bool form_name(std::span<char, NAME_SIZE> temp, const char* name, pid_t pid);

// HUP, INT, QUIT, PIPE and TERM remove the unfinished file, then end the
// process as the signal would have. A signal ignored when the run began
// stays ignored.
void catch_signals();

// Holds the caught signals back for the life of the object, so that the
// unfinished file and its name change together.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t saved_{};
};

// Creates the file at temp, which must not exist, for writing; it is the
// unfinished file of the slot (0 to MAX_FILES - 1) from then on. -1 with
// errno kept on failure.
[[nodiscard]] int create(const char* temp, int slot = 0);

// Removes the slot's unfinished file.
void remove(int slot = 0);

// The slot's unfinished file has its set name now: nothing is left to
// remove. Called with the signals held, in the same hold as the naming.
void named(int slot = 0);

} // namespace unfinished
