// The helpers a host gets from the public headers, beside the classes.
#include <biometrics/Biometrics.h>

#include <gtest/gtest.h>

#include <string>

namespace Biometrics::testing {
namespace {

TEST(PublicHelpersTest, NamesEveryIdentifyStatus) {
  struct Row {
    IdentifyStatus status;
    const char* name;
  };
  const Row rows[] = {
      {F_SUCCESS, "F_SUCCESS"},
      {F_TIMEOUT, "F_TIMEOUT"},
      {F_INTERNAL, "F_INTERNAL"},
      {F_RETRY, "F_RETRY"},
      {F_UNKNOWN_ID, "F_UNKNOWN_ID"},
      {F_CANCELED, "F_CANCELED"},
      {static_cast<IdentifyStatus>(-6), "unknown"},
      {static_cast<IdentifyStatus>(1), "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(IdentifyStatusName(row.status), row.name);
  }
  static_assert(std::char_traits<char>::length(IdentifyStatusName(F_CANCELED)) == 10,
                "usable in constant expressions");
}

TEST(PublicHelpersTest, NamesEveryBioFactorType) {
  struct Row {
    BioFactorTypes factor;
    const char* name;
  };
  const Row rows[] = {
      {FINGERPRINT, "FINGERPRINT"},
      {IRIS, "IRIS"},
      {FACE, "FACE"},
      {VOICE, "VOICE"},
      {UNKNOWN_FACTOR, "UNKNOWN_FACTOR"},
      {static_cast<BioFactorTypes>(0), "unknown"},
      {static_cast<BioFactorTypes>(5), "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(BioFactorTypesName(row.factor), row.name);
  }
  static_assert(std::char_traits<char>::length(BioFactorTypesName(FINGERPRINT)) == 11,
                "usable in constant expressions");
}

TEST(PublicHelpersTest, NamesTheCapabilityBitsTheRecordReads) {
  EXPECT_EQ(kCapabilitySecureProcessing, 0x10000U);
  EXPECT_EQ(kCapabilitySecureCapture, 0x20000U);
}

TEST(PublicHelpersTest, VersionIsTheProjectVersion) {
  EXPECT_STREQ(kVersionString, BIOMETRICS_TEST_PROJECT_VERSION);
  EXPECT_EQ(std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
                std::to_string(kVersionPatch),
            kVersionString);
}

}  // namespace
}  // namespace Biometrics::testing
