#include "HostLogging.h"

#include "platform/CheckedFile.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/bytearrayinputstream.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/configurator.h>
#include <log4cxx/xml/domconfigurator.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Biometrics::Cli {
namespace {

constexpr std::array<const char*, 2> kLibraryLoggers{"Biometrics", "IdentifyFinger"};

// log4cxx reads whatever it is handed: a pipe blocks it, a device never ends, and its time grows
// with the square of a file's size. A logging configuration is a small text file.
constexpr std::uintmax_t kLargestConfigBytes = std::uintmax_t{64} << 10U;

bool HasXmlExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".xml";
}

// What log4cxx is handed is what was checked: a properties file as its checked bytes, an XML one,
// which log4cxx reads only by name, under the open file's own name. Throws LoggingConfigError
// naming the route and the file.
log4cxx::spi::ConfigurationStatus ConfigureFrom(const std::string& route,
                                                const std::filesystem::path& file) {
  const std::string named = route + ": \"" + file.string() + "\" ";
  try {
    CheckedFile opened(file, kLargestConfigBytes);
    const std::string text = opened.Read();
    // As git tells text from binary: text holds no NUL byte.
    if (text.find('\0') != std::string::npos) {
      throw LoggingConfigError(named + "is not text: it holds a NUL byte");
    }
    if (HasXmlExtension(file)) {
      return log4cxx::xml::DOMConfigurator::configure(opened.SameFileName());
    }
    log4cxx::helpers::Properties properties;
    properties.load(std::make_shared<log4cxx::helpers::ByteArrayInputStream>(
        std::vector<unsigned char>(text.begin(), text.end())));
    return log4cxx::PropertyConfigurator::configure(properties);
  } catch (const CheckedFileError& error) {
    switch (error.kind()) {
      case CheckedFileError::Kind::NotRegular:
        throw LoggingConfigError(named + "is not a regular file");
      case CheckedFileError::Kind::TooLarge:
        throw LoggingConfigError(named + "is larger than 64 KiB");
      case CheckedFileError::Kind::Missing:
      case CheckedFileError::Kind::CannotOpen:
      case CheckedFileError::Kind::CannotRead:
        break;
    }
    throw LoggingConfigError(named + "cannot be read: " + error.what());
  }
}

// log4cxx's own search, taken over so that what it finds gets the checks of --log-config before
// log4cxx reads it: the file LOG4CXX_CONFIGURATION (or log4j.configuration) names, else the first
// of log4cxx's four names in the working folder. A named file that is missing is skipped, as
// log4cxx skips it.
std::optional<std::pair<std::string, std::filesystem::path>> OwnConfigurationFile() {
  for (const char* variable : {"LOG4CXX_CONFIGURATION", "log4j.configuration"}) {
    // Nothing in the process sets the environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      std::error_code error;
      if (!std::filesystem::exists(std::filesystem::status(value, error))) {
        return std::nullopt;
      }
      return std::make_pair(std::string(variable), std::filesystem::path(value));
    }
  }
  for (const char* name : {"log4cxx.xml", "log4cxx.properties", "log4j.xml", "log4j.properties"}) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(name, error))) {
      return std::make_pair(std::string("log4cxx's configuration"), std::filesystem::path(name));
    }
  }
  return std::nullopt;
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

// The library's loggers whose messages reach no appender.
std::vector<std::string> SilentLibraryLoggers() {
  std::vector<std::string> silent;
  for (const char* name : kLibraryLoggers) {
    if (!ReachesAnAppender(log4cxx::Logger::getLogger(name))) {
      silent.emplace_back(name);
    }
  }
  return silent;
}

void WarnOfSilentLoggers(const std::string& configuration, const std::vector<std::string>& silent,
                         StatusLine& statusLine) {
  if (silent.empty()) {
    return;
  }
  const auto quoted = [&silent](std::size_t index) { return "\"" + silent[index] + "\""; };
  const std::string which = silent.size() == 1 ? "the logger " + quoted(0) + ": its messages go"
                                               : "the loggers " + quoted(0) + " and " + quoted(1) +
                                                     ": the library's messages go";
  statusLine.Print("biometrics: warning: " + configuration + " defines no appender for " + which +
                   " nowhere\n");
  // The warning says it once: log4cxx's own "No appender could be found" would say it again.
  for (const std::string& name : silent) {
    log4cxx::Logger::getLogger(name)->setLevel(log4cxx::Level::getOff());
  }
}

}  // namespace

bool ConfigureLogging(const std::optional<std::filesystem::path>& configFile, int verbosity,
                      const std::shared_ptr<StatusLine>& statusLine) {
  bool byDefault = false;
  // log4cxx's own search never runs: the host reads what it would find, or there is nothing.
  log4cxx::LogManager::getLoggerRepository()->setConfigured(true);
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  if (configFile) {
    if (ConfigureFrom("--log-config", *configFile) !=
        log4cxx::spi::ConfigurationStatus::Configured) {
      throw LoggingConfigError("--log-config: log4cxx could not configure logging from \"" +
                               configFile->string() + "\"");
    }
    WarnOfSilentLoggers("--log-config " + configFile->string(), SilentLibraryLoggers(),
                        *statusLine);
  } else {
    if (const auto own = OwnConfigurationFile()) {
      static_cast<void>(ConfigureFrom(own->first, own->second));
    }
    // There is no configuration of use when neither of the library's loggers reaches an appender.
    const std::vector<std::string> silent = SilentLibraryLoggers();
    if (silent.size() == kLibraryLoggers.size()) {
      root->addAppender(std::make_shared<StatusLineAppender>(statusLine));
      // The library warns only of what the host's own output already says (a time-out, the
      // user's own Ctrl-C); its errors are the causes of a failed run.
      root->setLevel(log4cxx::Level::getError());
      byDefault = true;
    } else {
      WarnOfSilentLoggers("log4cxx's own configuration", silent, *statusLine);
    }
  }
  const log4cxx::LevelPtr wanted = verbosity >= 2   ? log4cxx::Level::getDebug()
                                   : verbosity == 1 ? log4cxx::Level::getWarn()
                                                    : nullptr;
  // Lowered only: a configuration that already shows more keeps its level.
  if (wanted && (!root->getLevel() || root->getLevel()->toInt() > wanted->toInt())) {
    root->setLevel(wanted);
  }
  return byDefault;
}

}  // namespace Biometrics::Cli
