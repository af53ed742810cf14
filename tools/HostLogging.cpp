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
#include <cctype>
#include <memory>
#include <string>

namespace Biometrics::Cli {
namespace {

bool HasXmlExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".xml";
}

}  // namespace

void ConfigureLogging(const std::optional<std::filesystem::path>& configFile, bool verbose) {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  if (configFile) {
    const log4cxx::spi::ConfigurationStatus status =
        HasXmlExtension(*configFile)
            ? log4cxx::xml::DOMConfigurator::configure(configFile->string())
            : log4cxx::PropertyConfigurator::configure(log4cxx::File(configFile->string()));
    if (status != log4cxx::spi::ConfigurationStatus::Configured) {
      throw LoggingConfigError("--log-config: log4cxx could not configure logging from \"" +
                               configFile->string() + "\"");
    }
  } else {
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%-5p %c: %m%n"));
    root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
        layout, log4cxx::ConsoleAppender::getSystemErr()));
    root->setLevel(log4cxx::Level::getWarn());
  }
  if (verbose) {
    root->setLevel(log4cxx::Level::getDebug());
  }
}

}  // namespace Biometrics::Cli
