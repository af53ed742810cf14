// The last line on a terminal, rewritten in place: the countdown. Everything else the host writes
// to standard error goes through here too, so that it lands above that line instead of on it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace Biometrics::Cli {

// All methods may be called from any thread. Without a terminal, Show and Clear do nothing.
class StatusLine {
 public:
  explicit StatusLine(bool terminal) : mTerminal(terminal) {}

  [[nodiscard]] bool OnTerminal() const { return mTerminal; }

  // Replaces the line's text (no newline in it).
  void Show(const std::string& text);
  // Removes the line; the cursor stays at the start of it.
  void Clear();
  // Writes whole lines to standard error above the status line.
  void Print(std::string_view lines);
  // Runs `write`, which writes whole lines to standard error, with the status line out of the way,
  // then shows the line again below them.
  void Around(const std::function<void()>& write);

 private:
  void Erase();  // with mMutex held
  void Draw();   // with mMutex held

  std::mutex mMutex;
  const bool mTerminal;
  std::string mText;  // empty: no line shown
};

}  // namespace Biometrics::Cli
