#include "HostLogging.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/configurator.h>
#include <log4cxx/xml/domconfigurator.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::Cli {
namespace {

constexpr std::array<const char*, 2> kLibraryLoggers{"Biometrics", "IdentifyFinger"};

bool HasXmlExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".xml";
}

// The host's own appender: each line goes to standard error above the countdown, not onto it.
class StatusLineAppender : public log4cxx::ConsoleAppender {
 public:
  explicit StatusLineAppender(std::shared_ptr<StatusLine> statusLine)
      : log4cxx::ConsoleAppender(
            std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%-5p %c: %m%n")),
            log4cxx::ConsoleAppender::getSystemErr()),
        mStatusLine(std::move(statusLine)) {}

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override {
    mStatusLine->Around([&] { log4cxx::ConsoleAppender::append(event, pool); });
  }

 private:
  std::shared_ptr<StatusLine> mStatusLine;
};

// Whether a message of the logger reaches an appender: its own, or one of an ancestor that
// additivity lets it reach.
bool ReachesAnAppender(log4cxx::LoggerPtr logger) {
  while (logger) {
    if (!logger->getAllAppenders().empty()) {
      return true;
    }
    if (!logger->getAdditivity()) {
      return false;
    }
    logger = logger->getParent();
  }
  return false;
}

// The library's loggers whose messages reach no appender, each in quotes.
std::vector<std::string> SilentLibraryLoggers() {
  std::vector<std::string> silent;
  for (const char* name : kLibraryLoggers) {
    if (!ReachesAnAppender(log4cxx::Logger::getLogger(name))) {
      silent.push_back(std::string("\"") + name + "\"");
    }
  }
  return silent;
}

void WarnOfSilentLoggers(const std::string& configuration, const std::vector<std::string>& silent,
                         StatusLine& statusLine) {
  if (silent.empty()) {
    return;
  }
  const std::string which = silent.size() == 1 ? "the logger " + silent[0] + ": its messages go"
                                               : "the loggers " + silent[0] + " and " + silent[1] +
                                                     ": the library's messages go";
  statusLine.Print("biometrics: warning: " + configuration + " defines no appender for " + which +
                   " nowhere\n");
}

}  // namespace

void ConfigureLogging(const std::optional<std::filesystem::path>& configFile, bool verbose,
                      const std::shared_ptr<StatusLine>& statusLine) {
  if (configFile) {
    const log4cxx::spi::ConfigurationStatus status =
        HasXmlExtension(*configFile)
            ? log4cxx::xml::DOMConfigurator::configure(configFile->string())
            : log4cxx::PropertyConfigurator::configure(log4cxx::File(configFile->string()));
    if (status != log4cxx::spi::ConfigurationStatus::Configured) {
      throw LoggingConfigError("--log-config: log4cxx could not configure logging from \"" +
                               configFile->string() + "\"");
    }
    WarnOfSilentLoggers("--log-config " + configFile->string(), SilentLibraryLoggers(),
                        *statusLine);
  } else {
    // Asking for the first logger is what makes log4cxx look for a configuration of its own.
    // There is none of use when neither of the library's loggers then reaches an appender.
    const std::vector<std::string> silent = SilentLibraryLoggers();
    if (silent.size() == kLibraryLoggers.size()) {
      const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
      root->addAppender(std::make_shared<StatusLineAppender>(statusLine));
      root->setLevel(log4cxx::Level::getWarn());
    } else {
      WarnOfSilentLoggers("log4cxx's own configuration", silent, *statusLine);
    }
  }
  if (verbose) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getDebug());
  }
}

}  // namespace Biometrics::Cli
