// The framework's calls over fprintd: units, sessions, enrollments and the focus. The identify
// itself is in Identify.cpp.
#include "platform/Utf8.h"
#include "platform/fprintd/Bus.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "platform/fprintd/Results.h"
#include "platform/fprintd/Session.h"

#include <biometrics/sim/Fingers.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace Biometrics::fprintd {

namespace {

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kVerifyAction = "net.reactivated.fprint.device.verify";

std::vector<sdbus::ObjectPath> Devices(sdbus::IConnection& connection) {
  const std::unique_ptr<sdbus::IProxy> manager =
      sdbus::createProxy(connection, kFprintd, kManagerPath);
  std::vector<sdbus::ObjectPath> devices;
  manager->callMethod("GetDevices").onInterface(kManagerInterface).storeResultsTo(devices);
  return devices;
}

// Text from the bus (UTF-8) into a schema's string field, cut to fit with its terminator.
void CopyText(const std::string& text, wchar_t (&field)[WINBIO_MAX_STRING_LEN]) {
  // The bus carries valid UTF-8 only.
  const std::wstring wide = FromUtf8(text).value_or(std::wstring());
  const std::size_t length = std::min(wide.size(), WINBIO_MAX_STRING_LEN - 1);
  std::copy_n(wide.begin(), length, field);
  field[length] = L'\0';
}

}  // namespace

void* FprintdPlatform::Allocate(std::size_t bytes) {
  // Handed out as the framework's memory, which WinBioFree takes back.
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  void* array = std::calloc(1, bytes);
  if (array == nullptr) {
    throw std::bad_alloc();
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  try {
    mArrays.insert(array);
  } catch (...) {
    std::free(array);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    throw;
  }
  return array;
}

std::shared_ptr<Session> FprintdPlatform::FindSession(WINBIO_SESSION_HANDLE handle) const {
  const std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mSessions.find(handle);
  return found == mSessions.end() ? nullptr : found->second;
}

HRESULT FprintdPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                  WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                  SIZE_T* UnitCount) {
  if (UnitSchemaArray == nullptr || UnitCount == nullptr) {
    return E_POINTER;
  }
  *UnitSchemaArray = nullptr;
  *UnitCount = 0;
  if ((Factor & WINBIO_TYPE_FINGERPRINT) == 0) {
    return S_OK;  // fprintd has fingerprint readers only
  }
  try {
    const std::unique_ptr<sdbus::IConnection> connection = ConnectToSystemBus();
    std::vector<WINBIO_UNIT_SCHEMA> units;
    for (const sdbus::ObjectPath& path : Devices(*connection)) {
      const std::optional<WINBIO_UNIT_ID> unit = UnitOfDevicePath(path);
      if (!unit) {
        continue;  // no id could stay stable for it
      }
      const std::unique_ptr<sdbus::IProxy> device = sdbus::createProxy(*connection, kFprintd, path);
      const std::string name = device->getProperty("name").onInterface(kDeviceInterface);
      const std::string scanType = device->getProperty("scan-type").onInterface(kDeviceInterface);
      WINBIO_UNIT_SCHEMA schema{};
      std::memset(&schema, 0, sizeof schema);
      schema.UnitId = *unit;
      schema.PoolType = WINBIO_POOL_SYSTEM;
      schema.BiometricFactor = WINBIO_TYPE_FINGERPRINT;
      schema.SensorSubType = SensorSubTypeOf(scanType);
      CopyText(name, schema.Description);
      units.push_back(schema);
    }
    // By unit id: fprintd's own order may change from one call to the next.
    std::sort(units.begin(), units.end(),
              [](const WINBIO_UNIT_SCHEMA& left, const WINBIO_UNIT_SCHEMA& right) {
                return left.UnitId < right.UnitId;
              });
    if (!units.empty()) {
      auto* array = static_cast<WINBIO_UNIT_SCHEMA*>(Allocate(units.size() * sizeof units[0]));
      std::memcpy(array, units.data(), units.size() * sizeof units[0]);
      *UnitSchemaArray = array;
      *UnitCount = units.size();
    }
    return S_OK;
  } catch (const sdbus::Error& error) {
    return ResultOf(error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT FprintdPlatform::WinBioFree(PVOID Address) {
  if (Address == nullptr) {
    return S_OK;
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mArrays.erase(Address) == 0) {
    return E_INVALIDARG;  // not one of ours: freeing it would corrupt the heap
  }
  std::free(Address);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  return S_OK;
}

HRESULT FprintdPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                           WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                           SIZE_T UnitCount, GUID* /*DatabaseId*/,
                                           WINBIO_SESSION_HANDLE* SessionHandle) {
  const auto answer = [&](HRESULT result, WINBIO_SESSION_HANDLE handle) {
    if (SessionHandle != nullptr) {
      *SessionHandle = result < 0 ? 0 : handle;
    }
    return result;
  };
  if ((PoolType != WINBIO_POOL_SYSTEM && PoolType != WINBIO_POOL_PRIVATE) ||
      Flags != WINBIO_FLAG_DEFAULT || (UnitCount == 0) != (UnitArray == nullptr)) {
    return answer(E_INVALIDARG, 0);
  }
  if (Factor != WINBIO_TYPE_FINGERPRINT) {
    return answer(WINBIO_E_UNSUPPORTED_FACTOR, 0);
  }
  if (SessionHandle == nullptr) {
    return E_POINTER;
  }
  try {
    std::unique_ptr<sdbus::IConnection> connection = ConnectToSystemBus();
    std::vector<WINBIO_UNIT_ID> units(UnitArray, UnitArray + UnitCount);
    if (!units.empty()) {
      std::vector<WINBIO_UNIT_ID> known;
      for (const sdbus::ObjectPath& path : Devices(*connection)) {
        if (const std::optional<WINBIO_UNIT_ID> unit = UnitOfDevicePath(path)) {
          known.push_back(*unit);
        }
      }
      for (const WINBIO_UNIT_ID unit : units) {
        if (std::find(known.begin(), known.end(), unit) == known.end()) {
          return answer(WINBIO_E_INVALID_UNIT, 0);
        }
      }
    }
    auto session = std::make_shared<Session>(std::move(connection), std::move(units));
    const std::lock_guard<std::mutex> lock(mMutex);
    // Handles are never 0 and never reused while the process runs.
    static WINBIO_SESSION_HANDLE next =
        1;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
    const WINBIO_SESSION_HANDLE handle = next++;
    mSessions.emplace(handle, std::move(session));
    return answer(S_OK, handle);
  } catch (const sdbus::Error& error) {
    return answer(ResultOf(error), 0);
  } catch (const std::system_error&) {
    return answer(E_OUTOFMEMORY, 0);
  } catch (const std::bad_alloc&) {
    return answer(E_OUTOFMEMORY, 0);
  }
}

HRESULT FprintdPlatform::WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mSessions.find(SessionHandle);
    if (found == mSessions.end()) {
      return E_HANDLE;
    }
    session = std::move(found->second);
    mSessions.erase(found);
  }
  // The connection goes with the last holder: here, or the identify that is on its way out.
  session->Close();
  return S_OK;
}

HRESULT FprintdPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                               WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                               SIZE_T* SubFactorCount) {
  if (Identity == nullptr || SubFactorArray == nullptr || SubFactorCount == nullptr) {
    return E_POINTER;
  }
  *SubFactorArray = nullptr;
  *SubFactorCount = 0;
  const std::shared_ptr<Session> session = FindSession(SessionHandle);
  if (!session) {
    return E_HANDLE;
  }
  if (Identity->Type != WINBIO_ID_TYPE_SID ||
      Identity->Value.AccountSid.Size > sizeof Identity->Value.AccountSid.Data) {
    return E_INVALIDARG;
  }
  if (UnitId == 0) {
    return WINBIO_E_INVALID_UNIT;
  }
  const std::optional<std::string> user =
      UserNameOfSid(Identity->Value.AccountSid.Data, Identity->Value.AccountSid.Size);
  if (!user) {
    return WINBIO_E_UNKNOWN_ID;  // no account of this machine's
  }
  try {
    std::vector<std::string> fingers;
    {
      const std::lock_guard<std::mutex> bus(session->busMutex());
      const std::unique_ptr<sdbus::IProxy> device =
          sdbus::createProxy(session->connection(), kFprintd, DevicePathOfUnit(UnitId));
      try {
        device->callMethod("ListEnrolledFingers")
            .onInterface(kDeviceInterface)
            .withArguments(*user)
            .storeResultsTo(fingers);
      } catch (...) {
        session->wakeUp().Signal();  // the call may have read a pending identify's signals
        throw;
      }
      session->wakeUp().Signal();
    }
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    for (const std::string& finger : fingers) {
      if (const std::optional<WINBIO_BIOMETRIC_SUBTYPE> subFactor =
              sim::SubFactorOfFinger(finger)) {
        subFactors.push_back(*subFactor);
      }
    }
    if (!subFactors.empty()) {
      auto* array = static_cast<WINBIO_BIOMETRIC_SUBTYPE*>(Allocate(subFactors.size()));
      std::copy(subFactors.begin(), subFactors.end(), array);
      *SubFactorArray = array;
      *SubFactorCount = subFactors.size();
    }
    return S_OK;
  } catch (const sdbus::Error& error) {
    return ResultOf(error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT FprintdPlatform::WinBioAcquireFocus() {
  try {
    const std::unique_ptr<sdbus::IConnection> connection = ConnectToSystemBus();
    const std::unique_ptr<sdbus::IProxy> authority =
        sdbus::createProxy(*connection, kPolkit, kPolkitPath);
    // This process, as the bus knows it: no pid that could be reused meanwhile.
    const sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>> subject{
        "system-bus-name", {{"name", sdbus::Variant(connection->getUniqueName())}}};
    const std::map<std::string, std::string> details;
    constexpr std::uint32_t kNoInteraction = 0;
    sdbus::Struct<bool, bool, std::map<std::string, std::string>> answer;
    authority->callMethod("CheckAuthorization")
        .onInterface(kPolkitInterface)
        .withArguments(subject, std::string(kVerifyAction), details, kNoInteraction, std::string())
        .storeResultsTo(answer);
    if (!std::get<0>(answer)) {
      return E_ACCESSDENIED;
    }
    mFocusHolds.fetch_add(1);
    return S_OK;
  } catch (const sdbus::Error& error) {
    return ResultOf(error);
  }
}

HRESULT FprintdPlatform::WinBioReleaseFocus() {
  // What the request took it gives back; a release with nothing held has nothing to do.
  unsigned held = mFocusHolds.load();
  while (held > 0 && !mFocusHolds.compare_exchange_weak(held, held - 1)) {
  }
  return S_OK;
}

HRESULT FprintdPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  const std::shared_ptr<Session> session = FindSession(SessionHandle);
  if (!session) {
    return E_HANDLE;
  }
  // The identify's own thread sends VerifyStop on the session's connection as it ends.
  session->Cancel();
  return S_OK;
}

}  // namespace Biometrics::fprintd
