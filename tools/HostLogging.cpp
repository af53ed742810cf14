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
#include <cstdint>
#include <fstream>
#include <ios>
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

void CheckConfigFile(const std::filesystem::path& file) {
  const std::string named = "--log-config: \"" + file.string() + "\" ";
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw LoggingConfigError(named + "is not a regular file");
  }
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  std::ifstream stream(file, std::ios::binary);
  if (error || !stream.is_open()) {
    throw LoggingConfigError(named + "cannot be read");
  }
  if (size > kLargestConfigBytes) {
    throw LoggingConfigError(named + "is larger than 64 KiB");
  }
  // One byte past the limit tells a file that has grown since its size was taken.
  std::string text(kLargestConfigBytes + 1, '\0');
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (stream.bad()) {
    throw LoggingConfigError(named + "cannot be read");
  }
  text.resize(static_cast<std::size_t>(stream.gcount()));
  if (text.size() > kLargestConfigBytes) {
    throw LoggingConfigError(named + "is larger than 64 KiB");
  }
  // As git tells text from binary: text holds no NUL byte.
  if (text.find('\0') != std::string::npos) {
    throw LoggingConfigError(named + "is not text: it holds a NUL byte");
  }
}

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

void ConfigureLogging(const std::optional<std::filesystem::path>& configFile, int verbosity,
                      const std::shared_ptr<StatusLine>& statusLine) {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  if (configFile) {
    CheckConfigFile(*configFile);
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
      root->addAppender(std::make_shared<StatusLineAppender>(statusLine));
      // The library warns only of what the host's own output already says (a time-out, the
      // user's own Ctrl-C); its errors are the causes of a failed run.
      root->setLevel(log4cxx::Level::getError());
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
}

}  // namespace Biometrics::Cli
