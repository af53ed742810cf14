# Whether the tests against the real fprintd can be built and run here: they need fprintd (with
# libfprint's virtual drivers), dbus-daemon, Debian's python3 with python3-dbusmock, and sd-bus.
# BIOMETRICS_FPRINTD_TESTS: ON fails the configuration when any is missing, naming it; AUTO builds
# them when all are there; OFF never.
set(BIOMETRICS_FPRINTD_TESTS AUTO CACHE STRING "Build the tests against the real fprintd: ON, OFF or AUTO (when its tools are installed)")
set_property(CACHE BIOMETRICS_FPRINTD_TESTS PROPERTY STRINGS ON OFF AUTO)
set(BIOMETRICS_FPRINTD_TESTS_FOUND FALSE)
if(NOT BIOMETRICS_FPRINTD_TESTS)
  return()
endif()

set(missing "")
find_program(BIOMETRICS_FPRINTD_DAEMON fprintd PATHS /usr/libexec /usr/lib/fprintd NO_DEFAULT_PATH)
if(NOT BIOMETRICS_FPRINTD_DAEMON)
  list(APPEND missing "fprintd (/usr/libexec/fprintd, Debian package fprintd)")
endif()
find_program(BIOMETRICS_DBUS_DAEMON dbus-daemon)
if(NOT BIOMETRICS_DBUS_DAEMON)
  list(APPEND missing "dbus-daemon (Debian package dbus-daemon)")
endif()
# Debian's own python3, which python3-dbusmock serves; the first python3 on PATH may be another.
set(BIOMETRICS_FPRINTD_PYTHON /usr/bin/python3 CACHE FILEPATH "The python3 that has dbusmock, dbus and gi, for the fprintd stack")
execute_process(COMMAND ${BIOMETRICS_FPRINTD_PYTHON} -c "import dbusmock, dbus, gi"
  RESULT_VARIABLE python_result OUTPUT_QUIET ERROR_QUIET)
if(NOT python_result EQUAL 0)
  list(APPEND missing "python3-dbusmock for ${BIOMETRICS_FPRINTD_PYTHON} (Debian package python3-dbusmock)")
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BiometricsSystemdTests QUIET IMPORTED_TARGET libsystemd)
endif()
if(NOT BiometricsSystemdTests_FOUND)
  list(APPEND missing "sd-bus (Debian package libsystemd-dev)")
endif()

if(missing STREQUAL "")
  set(BIOMETRICS_FPRINTD_TESTS_FOUND TRUE)
elseif(BIOMETRICS_FPRINTD_TESTS STREQUAL "AUTO")
  list(JOIN missing ", " missing_text)
  message(STATUS "The tests against fprintd are left out: missing ${missing_text}")
else()
  list(JOIN missing "\n  " missing_text)
  message(FATAL_ERROR "BIOMETRICS_FPRINTD_TESTS is ON, but these are missing:\n  ${missing_text}\n"
                      "scripts/install-deps.sh all installs them.")
endif()
