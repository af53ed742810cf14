// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/layout.h>
#include <log4cxx/logstring.h>

#include <atomic>
#include <memory>

namespace log4cxx {

// Writes each event through its layout to standard output or standard error, as UTF-8 bytes,
// flushed after every event.
class ConsoleAppender : public AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(ConsoleAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(ConsoleAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  ConsoleAppender();
  explicit ConsoleAppender(const LayoutPtr& layout);
  ConsoleAppender(const LayoutPtr& layout, const LogString& target);

  static const LogString& getSystemOut();  // "System.out"
  static const LogString& getSystemErr();  // "System.err"

  // Either name, in any case; any other keeps the current target.
  void setTarget(const LogString& target);
  [[nodiscard]] LogString getTarget() const;

  void close() override {}
  [[nodiscard]] bool requiresLayout() const override { return true; }

 protected:
  void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;

 private:
  std::atomic<bool> mToStandardError{false};
};
using ConsoleAppenderPtr = std::shared_ptr<ConsoleAppender>;

}  // namespace log4cxx
