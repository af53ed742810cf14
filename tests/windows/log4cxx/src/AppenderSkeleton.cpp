#include <log4cxx/appenderskeleton.h>

#include <utility>

namespace log4cxx {

IMPLEMENT_LOG4CXX_OBJECT(AppenderSkeleton)

AppenderSkeleton::AppenderSkeleton(LayoutPtr layout) : mLayout(std::move(layout)) {}

void AppenderSkeleton::doAppend(const spi::LoggingEventPtr& event, helpers::Pool& pool) {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (event && isAsSevereAsThreshold(event->getLevel())) {
    append(event, pool);
  }
}

LogString AppenderSkeleton::getName() const {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mName;
}

void AppenderSkeleton::setName(const LogString& name) {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  mName = name;
}

LayoutPtr AppenderSkeleton::getLayout() const {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mLayout;
}

void AppenderSkeleton::setLayout(LayoutPtr layout) {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  mLayout = std::move(layout);
}

LevelPtr AppenderSkeleton::getThreshold() const {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mThreshold;
}

void AppenderSkeleton::setThreshold(const LevelPtr& threshold) {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  mThreshold = threshold;
}

bool AppenderSkeleton::isAsSevereAsThreshold(const LevelPtr& level) const {
  const std::lock_guard<std::recursive_mutex> lock(mMutex);
  return !mThreshold || (level && level->isGreaterOrEqual(mThreshold));
}

}  // namespace log4cxx
