// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/helpers/object.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/layout.h>
#include <log4cxx/logstring.h>
#include <log4cxx/spi/loggingevent.h>

#include <memory>
#include <vector>

namespace log4cxx {

class Appender : public virtual helpers::Object {
 public:
  DECLARE_ABSTRACT_LOG4CXX_OBJECT(Appender)

  virtual void doAppend(const spi::LoggingEventPtr& event, helpers::Pool& pool) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual LogString getName() const = 0;
  virtual void setName(const LogString& name) = 0;
  [[nodiscard]] virtual LayoutPtr getLayout() const = 0;
  virtual void setLayout(LayoutPtr layout) = 0;
  [[nodiscard]] virtual bool requiresLayout() const = 0;
};
using AppenderPtr = std::shared_ptr<Appender>;
using AppenderList = std::vector<AppenderPtr>;

}  // namespace log4cxx
