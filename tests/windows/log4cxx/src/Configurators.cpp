#include <log4cxx/file.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/xml/domconfigurator.h>

#include "Utf8.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

namespace log4cxx {
namespace {

spi::ConfigurationStatus NotRead(const LogString& file) {
  std::cerr << "log4cxx stand-in: " << file
            << ": configuration files are not supported by this test build" << std::endl;
  return spi::ConfigurationStatus::NotConfigured;
}

}  // namespace

File::File(std::string path) : mPath(std::move(path)) {}
File::File(const char* path) : mPath(path) {}
File::File(const std::wstring& path) : mPath(standin::ToUtf8(path)) {}
File::File(const wchar_t* path) : mPath(standin::ToUtf8(path)) {}

LogString File::getName() const {
  const std::size_t slash = mPath.find_last_of("/\\");
  return slash == LogString::npos ? mPath : mPath.substr(slash + 1);
}

bool File::exists(helpers::Pool& /*pool*/) const {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::u8path(mPath), error);
}

spi::ConfigurationStatus PropertyConfigurator::configure(const File& configFilename) {
  return NotRead(configFilename.getPath());
}

spi::ConfigurationStatus PropertyConfigurator::configure(helpers::Properties& /*properties*/) {
  return NotRead("properties");
}

spi::LoggerRepositoryPtr LogManager::getLoggerRepository() {
  static const auto repository = std::make_shared<spi::LoggerRepository>();
  return repository;
}

namespace xml {

spi::ConfigurationStatus DOMConfigurator::configure(const std::string& filename) {
  return NotRead(filename);
}

spi::ConfigurationStatus DOMConfigurator::configure(const std::wstring& filename) {
  return NotRead(standin::ToUtf8(filename));
}

}  // namespace xml
}  // namespace log4cxx
