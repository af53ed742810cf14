#include <log4cxx/patternlayout.h>

#include <cctype>
#include <string_view>

namespace log4cxx {
namespace {

constexpr std::string_view kConversions = "cpmn";

std::size_t ReadNumber(const LogString& pattern, std::size_t& at) {
  std::size_t value = 0;
  while (at < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[at])) != 0) {
    value = value * 10 + static_cast<std::size_t>(pattern[at] - '0');
    ++at;
  }
  return value;
}

std::vector<PatternLayout::Part> Parse(const LogString& pattern) {
  std::vector<PatternLayout::Part> parts;
  auto literal = [&parts](std::string_view text) {
    if (parts.empty() || parts.back().conversion != '\0') {
      parts.emplace_back();
    }
    parts.back().text += text;
  };
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t percent = pattern.find('%', at);
    if (percent == LogString::npos) {
      literal(std::string_view(pattern).substr(at));
      break;
    }
    literal(std::string_view(pattern).substr(at, percent - at));
    at = percent + 1;
    if (at < pattern.size() && pattern[at] == '%') {
      literal("%");
      ++at;
      continue;
    }
    PatternLayout::Part part;
    if (at < pattern.size() && pattern[at] == '-') {
      part.leftJustify = true;
      ++at;
    }
    part.minWidth = ReadNumber(pattern, at);
    if (at < pattern.size() && pattern[at] == '.') {
      ++at;
      part.maxWidth = ReadNumber(pattern, at);
    }
    if (at < pattern.size() && kConversions.find(pattern[at]) != std::string_view::npos) {
      part.conversion = pattern[at];
      parts.push_back(part);
      ++at;
    } else {
      // Not one this layout knows: kept as written.
      const std::size_t end = at < pattern.size() ? at + 1 : at;
      literal(std::string_view(pattern).substr(percent, end - percent));
      at = end;
    }
  }
  return parts;
}

LogString ValueOf(char conversion, const spi::LoggingEvent& event) {
  switch (conversion) {
    case 'c':
      return event.getLoggerName();
    case 'p':
      return event.getLevel() ? event.getLevel()->toString() : LogString();
    case 'm':
      return event.getMessage();
    default:
      return "\n";
  }
}

}  // namespace

IMPLEMENT_LOG4CXX_OBJECT(PatternLayout)

PatternLayout::PatternLayout() : PatternLayout("%m%n") {}

PatternLayout::PatternLayout(const LogString& pattern)
    : mPattern(pattern), mParts(Parse(pattern)) {}

void PatternLayout::setConversionPattern(const LogString& pattern) {
  std::vector<Part> parts = Parse(pattern);
  const std::lock_guard<std::mutex> lock(mMutex);
  mPattern = pattern;
  mParts = std::move(parts);
}

LogString PatternLayout::getConversionPattern() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mPattern;
}

void PatternLayout::format(LogString& output, const spi::LoggingEventPtr& event,
                           helpers::Pool& /*pool*/) const {
  if (!event) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  for (const Part& part : mParts) {
    if (part.conversion == '\0') {
      output += part.text;
      continue;
    }
    LogString value = ValueOf(part.conversion, *event);
    // Too long: the end is kept, as log4cxx does.
    if (part.maxWidth != 0 && value.size() > part.maxWidth) {
      value.erase(0, value.size() - part.maxWidth);
    }
    const std::size_t padding = value.size() < part.minWidth ? part.minWidth - value.size() : 0;
    if (!part.leftJustify) {
      output.append(padding, ' ');
    }
    output += value;
    if (part.leftJustify) {
      output.append(padding, ' ');
    }
  }
}

}  // namespace log4cxx
