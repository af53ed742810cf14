#include "StatusLine.h"

#include <cstdio>

namespace Biometrics::Cli {
namespace {

// Nothing better to do when standard error itself fails.
void Write(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
  static_cast<void>(std::fflush(stderr));
}

}  // namespace

void StatusLine::Show(const std::string& text) {
  if (!mTerminal) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  Erase();
  mText = text;
  Draw();
}

void StatusLine::Clear() {
  if (!mTerminal) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  Erase();
  mText.clear();
}

void StatusLine::Print(std::string_view lines) {
  Around([lines] { Write(lines); });
}

void StatusLine::Around(const std::function<void()>& write) {
  const std::lock_guard<std::mutex> lock(mMutex);
  Erase();
  write();
  Draw();
}

// Blanks over the text rather than an escape sequence: every terminal, the Windows console too,
// knows a carriage return.
void StatusLine::Erase() {
  if (!mText.empty()) {
    Write("\r" + std::string(mText.size(), ' ') + "\r");
  }
}

void StatusLine::Draw() {
  if (!mText.empty()) {
    Write(mText);
  }
}

}  // namespace Biometrics::Cli
