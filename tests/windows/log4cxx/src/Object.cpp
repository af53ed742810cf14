#include <log4cxx/appender.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/object.h>
#include <log4cxx/layout.h>
#include <log4cxx/spi/loggingevent.h>

#include <utility>

namespace log4cxx {

namespace helpers {

const Class& Object::getStaticClass() {
  class ClazzObject : public Class {
   public:
    [[nodiscard]] LogString getName() const override { return "Object"; }
  };
  static const ClazzObject theClass;
  return theClass;
}

}  // namespace helpers

spi::LoggingEvent::LoggingEvent(LogString loggerName, LevelPtr level, LogString message)
    : mLoggerName(std::move(loggerName)), mLevel(std::move(level)), mMessage(std::move(message)) {}

IMPLEMENT_LOG4CXX_OBJECT(Layout)
IMPLEMENT_LOG4CXX_OBJECT(Appender)

}  // namespace log4cxx
