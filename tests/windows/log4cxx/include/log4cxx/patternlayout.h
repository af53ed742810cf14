// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
// Knows the conversions %c (logger), %p (level), %m (message), %n (line end) and %%, each with
// an optional '-' (left-justify), minimum width and '.' maximum width, as in "%-5p". Any other
// conversion (%d, %t, ...) is copied as it stands.
#pragma once

#include <log4cxx/helpers/pool.h>
#include <log4cxx/layout.h>
#include <log4cxx/logstring.h>
#include <log4cxx/spi/loggingevent.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace log4cxx {

class PatternLayout : public Layout {
 public:
  DECLARE_LOG4CXX_OBJECT(PatternLayout)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(PatternLayout)
  LOG4CXX_CAST_ENTRY(Layout)
  END_LOG4CXX_CAST_MAP()

  PatternLayout();  // "%m%n"
  explicit PatternLayout(const LogString& pattern);

  void setConversionPattern(const LogString& pattern);
  [[nodiscard]] LogString getConversionPattern() const;

  void format(LogString& output, const spi::LoggingEventPtr& event,
              helpers::Pool& pool) const override;

  struct Part {
    char conversion = '\0';  // '\0': literal text
    LogString text;
    bool leftJustify = false;
    std::size_t minWidth = 0;
    std::size_t maxWidth = 0;  // 0: no limit
  };

 private:
  mutable std::mutex mMutex;
  LogString mPattern;
  std::vector<Part> mParts;
};
using PatternLayoutPtr = std::shared_ptr<PatternLayout>;

}  // namespace log4cxx
