#include <log4cxx/consoleappender.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace log4cxx {
namespace {

bool SameIgnoringCase(const LogString& left, const LogString& right) {
  return std::equal(
      left.begin(), left.end(), right.begin(), right.end(),
      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

IMPLEMENT_LOG4CXX_OBJECT(ConsoleAppender)

ConsoleAppender::ConsoleAppender() = default;

ConsoleAppender::ConsoleAppender(const LayoutPtr& layout) : AppenderSkeleton(layout) {}

ConsoleAppender::ConsoleAppender(const LayoutPtr& layout, const LogString& target)
    : AppenderSkeleton(layout) {
  setTarget(target);
}

const LogString& ConsoleAppender::getSystemOut() {
  static const LogString name = "System.out";
  return name;
}

const LogString& ConsoleAppender::getSystemErr() {
  static const LogString name = "System.err";
  return name;
}

void ConsoleAppender::setTarget(const LogString& target) {
  if (SameIgnoringCase(target, getSystemErr())) {
    mToStandardError = true;
  } else if (SameIgnoringCase(target, getSystemOut())) {
    mToStandardError = false;
  }
}

LogString ConsoleAppender::getTarget() const {
  return mToStandardError ? getSystemErr() : getSystemOut();
}

void ConsoleAppender::append(const spi::LoggingEventPtr& event, helpers::Pool& pool) {
  const LayoutPtr layout = getLayout();
  if (!layout) {
    return;
  }
  LogString text;
  layout->format(text, event, pool);
  std::FILE* const stream = mToStandardError ? stderr : stdout;
  // A console that cannot be written to has nobody to be told.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
  static_cast<void>(std::fflush(stream));
}

}  // namespace log4cxx
