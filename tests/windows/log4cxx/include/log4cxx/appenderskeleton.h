// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/appender.h>
#include <log4cxx/helpers/object.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/layout.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace log4cxx {

// Calls append one event at a time, for events at or above the threshold: a subclass need not
// guard its own state against concurrent appends.
class AppenderSkeleton : public virtual Appender, public virtual helpers::Object {
 public:
  DECLARE_ABSTRACT_LOG4CXX_OBJECT(AppenderSkeleton)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(AppenderSkeleton)
  LOG4CXX_CAST_ENTRY(Appender)
  END_LOG4CXX_CAST_MAP()

  AppenderSkeleton() = default;
  explicit AppenderSkeleton(LayoutPtr layout);

  void doAppend(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;
  [[nodiscard]] LogString getName() const override;
  void setName(const LogString& name) override;
  [[nodiscard]] LayoutPtr getLayout() const override;
  void setLayout(LayoutPtr layout) override;

  [[nodiscard]] LevelPtr getThreshold() const;
  void setThreshold(const LevelPtr& threshold);
  [[nodiscard]] bool isAsSevereAsThreshold(const LevelPtr& level) const;

 protected:
  virtual void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) = 0;

 private:
  // Recursive: an appender may log while it appends.
  mutable std::recursive_mutex mMutex;
  LogString mName;
  LayoutPtr mLayout;
  LevelPtr mThreshold;
};

}  // namespace log4cxx
