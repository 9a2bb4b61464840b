// A line of progress on standard error that overwrites itself, for the
// programs that run for a long time. It is shown only when standard error
// is a terminal, so that logs and pipes hold only what went wrong.
#pragma once

namespace pattern {

class progress {
  public:
    // What becomes of the line once the program is done with it, or has a
    // diagnostic to tell: erased, where the program reports on standard
    // output, or kept as the last word on the run, closed by a newline.
    enum class ending { erased, kept };

    explicit progress(ending end = ending::erased);

    [[nodiscard]] bool shown() const { return shown_; }
    // Seconds since the progress began.
    [[nodiscard]] double seconds() const;
    // Whether the line is due to be drawn again: at most ten times a second,
    // so that the terminal costs nothing beside the work.
    [[nodiscard]] bool due();
    // Draws "program: <formatted>" over the line shown before. A kept line
    // clears what a longer one before it left behind after its own text, so
    // that it ends clean where the newline closes it.
    [[gnu::format(printf, 2, 3)]] void show(const char* format, ...);
    // Erases the line, or closes it with a newline where it is kept, so that
    // a report or a diagnostic has a line to itself; errno is kept for that
    // diagnostic.
    void erase();

  private:
    ending end_;
    bool shown_;
    bool drawn_ = false;
    double start_;
    double last_ = 0;
};

} // namespace pattern
