// The status line of mzhost while the plug-in works.
//
// While the plug-in shows its busy cursor, one line on the terminal shows how long it has been
// busy and its latest log line,
//   mzhost: 0:12  // Plugin>  Iteration  150
// redrawn in place (carriage return, then clear to the end of the line), cut to the terminal's
// width so that it never wraps, and cleared when the busy cursor stops. The plug-in runs on the
// host's thread, so the line is redrawn whenever the host is called; a helper thread of the host
// redraws it once a tick as well, so that the time goes on between log lines.
//
// Whatever else goes to the same terminal steps aside: log lines through logLine(), other
// output through aside(), questions between pause() and resume(). All calls are safe from any
// thread. A line that is not enabled writes nothing and starts no thread.
//
// An answer typed ahead on the terminal is echoed on the line's row, where the next redraw
// would wipe it from the screen while it waits to be read. So before each redraw or clear the
// line looks at the input it is given: once typed bytes wait there, it leaves its row as it
// stands (moving on to a new row) and draws nothing more until the next question has been
// put. The terminal's modes are left alone; in its line mode the typed bytes can be seen only
// once Enter ends their line.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mzhost {

struct ProgressOptions {
  int descriptor = 2;             // where the line is drawn (standard error)
  bool enabled = false;           // false: every call only runs the writes it is given
  double tickSeconds = 1.0;       // the helper thread's redraw interval; 0: no helper thread
  int width = 0;                  // columns; 0: the terminal's own width (80 when unknown)
  std::function<double()> clock;  // seconds; empty: a steady clock
  int inputDescriptor = -1;       // where a person types answers ahead; -1: none
};

class ProgressLine {
 public:
  explicit ProgressLine(ProgressOptions options);
  ~ProgressLine();  // clears the line and stops the helper thread
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void busyShown();    // the time counts from the first show after a stop
  void busyStopped();  // clears the line

  // Clears the line, runs `write` (which prints the log line elsewhere), takes `text` as the
  // latest line unless it is blank, and redraws.
  void logLine(const std::string& text, const std::function<void()>& write);
  // Clears the line, runs `write`, and redraws.
  void aside(const std::function<void()>& write);

  // No line between pause() and resume(), whatever the busy cursor does.
  void pause();
  void resume();  // also draws again after the line left its row for typed-ahead input

  // The line's text as drawn now (without the control sequences), "" when none is shown.
  std::string shownText() const;

 private:
  double now() const;
  void drawLocked();
  void clearLocked();
  void tick();
  bool typedAhead() const;
  void leaveRowLocked();

  ProgressOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool busy_ = false, paused_ = false, stopping_ = false, leftRow_ = false;
  double busySince_ = 0;
  std::string latest_;
  std::string shown_;
  std::thread helper_;
};

// Whether mzhost draws the line on `descriptor`: a terminal that understands the clearing
// sequence (TERM is not "dumb").
bool progressWanted(int descriptor);

// "0:07", "12:30", "1:02:03".
std::string elapsedText(double seconds);

}  // namespace mzhost
