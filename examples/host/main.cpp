// A minimal host: lists the fingerprint units and identifies one finger, on the real machine, or on
// the simulated machine that BIOMETRICS_SCENARIO names, or on the demo machine (BIOMETRICS_DEMO=1).
#include <biometrics/Biometrics.h>

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <iostream>
#include <memory>

int main() {
  // The library never configures logging: that is the host's job. Warnings and errors to stderr.
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%-5p %c: %m%n")),
      log4cxx::ConsoleAppender::getSystemErr()));
  root->setLevel(log4cxx::Level::getWarn());

  Biometrics::Varnik discovery;
  for (const Biometrics::CBiometricUnit& unit : discovery.GetFingerPrintUnits()) {
    std::cout << "fingerprint unit: " << (unit.isSecure() ? "secure" : "not secure") << ", "
              << (unit.isEnrolled() ? "you are enrolled" : "you are not enrolled") << "\n";
  }

  Biometrics::IdentifyFinger identification;
  std::cout << "Touch a fingerprint reader" << std::endl;
  const Biometrics::IdentifyStatus status = identification.Identify();
  std::cout << (status == Biometrics::F_SUCCESS ? "identified" : "not identified") << " (status "
            << static_cast<int>(status) << ")\n";
  return status == Biometrics::F_SUCCESS ? 0 : 1;
}
