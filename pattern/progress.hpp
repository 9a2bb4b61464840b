// A line of progress on standard error that overwrites itself, for the
// programs that run for a long time. It is shown only when standard error
// is a terminal, so that logs and pipes hold only what went wrong.
#pragma once

namespace pattern {

class progress {
  public:
    progress();

    [[nodiscard]] bool shown() const { return shown_; }
    // Seconds since the progress began.
    [[nodiscard]] double seconds() const;
    // Whether the line is due to be drawn again: at most ten times a second,
    // so that the terminal costs nothing beside the work.
    [[nodiscard]] bool due();
    // Draws "program: <formatted>" over the line shown before.
    [[gnu::format(printf, 2, 3)]] void show(const char* format, ...);
    // Clears the line, so that a report or a diagnostic has the line to
    // itself; errno is kept for that diagnostic.
    void erase();

  private:
    bool shown_;
    bool drawn_ = false;
    double start_;
    double last_ = 0;
};

} // namespace pattern
