// A host that declares Win32-like names of its own before it includes the library, as X11's
// <X11/Xmd.h> (BYTE, BOOL) and other headers do, and holds TRUE and FALSE as macros, as GLib's
// <glib.h> does: the library's headers must neither meet these names nor spell them. It then uses
// the framework's types by their Biometrics:: names, lists a unit and identifies a finger on a
// machine of its own. Exits 0 when it compiled and everything answered as expected.
typedef unsigned char BOOL;
typedef unsigned char BYTE;
typedef unsigned long DWORD;
typedef long HRESULT;
typedef char* HANDLE;
struct GUID {
  char text[39];
};
#define FALSE (0)
#define TRUE (!FALSE)
#define S_OK 0
#define E_FAIL 1
#define INFINITE (-1)
#define WAIT_TIMEOUT 2
#define ERROR_SUCCESS 0
#define SECURITY_MAX_SID_SIZE 68

#include <biometrics/Biometrics.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>
#include <biometrics/sim/Record.h>

#ifdef WINAPI
#error "the library's headers define WINAPI"
#endif

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <iostream>
#include <memory>
#include <string>
#include <type_traits>

namespace {

constexpr const char* kConsoleUser = "S-1-5-21-1-2-3-1001";

static_assert(std::is_same_v<BOOL, unsigned char> && std::is_same_v<DWORD, unsigned long>,
              "the host's own names stay its own");
static_assert(TRUE == 1 && FALSE == 0, "the host's macros stay its own");
static_assert(sizeof(Biometrics::DWORD) == 4 && sizeof(Biometrics::HRESULT) == 4,
              "the library's names are the platform's widths");

int gFailures = 0;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::cerr << "clash-host: " << what << "\n";
    ++gFailures;
  }
}

}  // namespace

int main() {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%-5p %c: %m%n")),
      log4cxx::ConsoleAppender::getSystemErr()));
  root->setLevel(log4cxx::Level::getWarn());

  Biometrics::sim::UnitDescription description;
  description.capabilities = 0x10000;
  description.manufacturer = L"Synaptics";
  description.model = L"FS7600";
  const Biometrics::WINBIO_UNIT_SCHEMA schema = Biometrics::sim::MakeSchema(description);
  const Biometrics::CBiometricUnit fromSchema(schema);
  Check(fromSchema.isSecure(), "a unit from a Biometrics::WINBIO_UNIT_SCHEMA is secure");

  Biometrics::sim::Machine machine;
  machine.AddUnit(schema);
  machine.SetConsoleUser(std::string(kConsoleUser));
  const Biometrics::DWORD consoleSession = 1;
  machine.SetConsoleSession(consoleSession);
  const Biometrics::WINBIO_UNIT_ID unitId = schema.UnitId;
  const Biometrics::WINBIO_BIOMETRIC_SUBTYPE rightIndex = 2;
  machine.Enroll(unitId, kConsoleUser, {rightIndex});
  machine.AddTouch(Biometrics::sim::Touch{});
  const Biometrics::sim::MachineScope scope(machine);

  Biometrics::Varnik discovery;
  const auto units = discovery.GetFingerPrintUnits();
  Check(units.size() == 1 && units[0].isEnrolled(), "one unit, with the console user enrolled");

  Biometrics::IdentifyFinger identification;
  Check(identification.Identify() == Biometrics::F_SUCCESS, "the touch is identified");

  const BOOL hostFlag = TRUE;  // the host's own BOOL and TRUE still work beside the library
  Check(hostFlag == 1, "the host's TRUE is its own");
  return gFailures == 0 ? 0 : 1;
}
