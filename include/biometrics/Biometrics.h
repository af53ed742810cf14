// Everything a host needs, in one include.
#pragma once

#include <biometrics/BioFactorTypes.h>
#include <biometrics/CBiometricUnit.h>
#include <biometrics/Identification.h>
#include <biometrics/IdentifyFinger.h>
#include <biometrics/IdentifyStatus.h>
#include <biometrics/Readiness.h>
#include <biometrics/Varnik.h>
#include <biometrics/Version.h>
