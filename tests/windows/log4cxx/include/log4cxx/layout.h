// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/helpers/object.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logstring.h>
#include <log4cxx/spi/loggingevent.h>

#include <memory>

namespace log4cxx {

class Layout : public virtual helpers::Object {
 public:
  DECLARE_ABSTRACT_LOG4CXX_OBJECT(Layout)

  // Appends the event, formatted, to `output`.
  virtual void format(LogString& output, const spi::LoggingEventPtr& event,
                      helpers::Pool& pool) const = 0;
};
using LayoutPtr = std::shared_ptr<Layout>;

}  // namespace log4cxx
