#include "platform/sim/DefaultMachine.h"
#include "platform/sim/MachineBuilders.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/scenario/ScenarioWriter.h"

#include <biometrics/sim/Machine.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Biometrics::sim {

namespace {

void CopyText(const std::wstring& text, wchar_t (&field)[WINBIO_MAX_STRING_LEN], const char* name) {
  if (text.size() > WINBIO_MAX_STRING_LEN) {
    throw std::invalid_argument(std::string("a unit's ") + name + " holds at most 256 characters");
  }
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(text.begin(), text.end(), std::begin(field));
}

detail::SidBytes SidOrThrow(const std::string& text) { return detail::ParseSid(text); }

}  // namespace

bool IsSid(std::string_view text) {
  try {
    static_cast<void>(detail::ParseSid(text));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::vector<std::string> FaultCallNames() {
  const std::vector<std::string_view>& names = detail::PlatformCallNames();
  return {names.begin(), names.end()};
}

WINBIO_UNIT_SCHEMA MakeSchema(const UnitDescription& unit) {
  WINBIO_UNIT_SCHEMA schema{};
  schema.UnitId = unit.unitId;
  schema.PoolType = unit.poolType;
  schema.BiometricFactor = unit.biometricFactor;
  schema.SensorSubType = unit.sensorSubType;
  schema.Capabilities = unit.capabilities;
  CopyText(unit.deviceInstanceId, schema.DeviceInstanceId, "device instance id");
  CopyText(unit.description, schema.Description, "description");
  CopyText(unit.manufacturer, schema.Manufacturer, "manufacturer");
  CopyText(unit.model, schema.Model, "model");
  CopyText(unit.serialNumber, schema.SerialNumber, "serial number");
  schema.FirmwareVersion = unit.firmwareVersion;
  return schema;
}

ScenarioError::ScenarioError(std::string source, std::string field, std::string expected)
    : std::runtime_error(source + ": " + (field.empty() ? std::string() : field + ": ") + expected),
      mSource(std::move(source)),
      mField(std::move(field)),
      mExpected(std::move(expected)) {}

// --- Machine -----------------------------------------------------------------------------------

namespace {
// Every Machine owns its machine but a handle on the default machine, which lives for the process.
void ShutDownIfOwned(const std::shared_ptr<detail::SimPlatform>& platform) {
  if (!platform || detail::IsDefaultMachine(*platform)) {
    return;
  }
  if (platform->HostThreadsWaiting() > 0) {
    // Ending the wait would send that thread on through a machine about to be freed.
    static_cast<void>(std::fputs(
        "biometrics: a simulated Machine was destroyed while a host thread waits in it (in "
        "Identify, say); cancel the identification and join that thread before the Machine "
        "goes\n",
        stderr));
    std::abort();
  }
  platform->Shutdown();
}
}  // namespace

Machine::Machine() : mPlatform(std::make_shared<detail::SimPlatform>()) {}

Machine::Machine(std::shared_ptr<detail::SimPlatform> platform) : mPlatform(std::move(platform)) {}

Machine::~Machine() { ShutDownIfOwned(mPlatform); }

Machine::Machine(Machine&& other) noexcept = default;

Machine& Machine::operator=(Machine&& other) noexcept {
  if (this != &other) {
    ShutDownIfOwned(mPlatform);
    mPlatform = std::move(other.mPlatform);
  }
  return *this;
}

namespace {
detail::SimPlatform& ModelOf(const std::shared_ptr<detail::SimPlatform>& platform) {
  if (!platform) {
    throw std::logic_error("this Machine was moved from");
  }
  return *platform;
}
}  // namespace

Machine Machine::FromScenarioFile(const std::filesystem::path& file) {
  Machine machine;
  detail::LoadScenarioFile(file, *machine.mPlatform);
  return machine;
}

Machine Machine::FromScenarioText(std::string_view json, const std::string& sourceName) {
  Machine machine;
  detail::LoadScenarioText(json, sourceName, *machine.mPlatform);
  return machine;
}

Machine Machine::Demo() {
  Machine machine;
  detail::BuildDemo(*machine.mPlatform);
  return machine;
}

void Machine::AddUnit(const UnitDescription& unit) { ModelOf(mPlatform).AddUnit(MakeSchema(unit)); }

void Machine::AddUnit(const WINBIO_UNIT_SCHEMA& schema) { ModelOf(mPlatform).AddUnit(schema); }

void Machine::SetConsoleSession(DWORD sessionId) {
  ModelOf(mPlatform).SetConsoleSession(sessionId);
}

void Machine::SetConsoleUser(const std::optional<std::string>& sid) {
  ModelOf(mPlatform).SetConsoleUser(sid ? std::optional<detail::SidBytes>(SidOrThrow(*sid))
                                        : std::nullopt);
}

void Machine::SetSystemAccount(bool isSystem) { ModelOf(mPlatform).SetSystemAccount(isSystem); }

void Machine::SetFocusGranted(bool granted) { ModelOf(mPlatform).SetFocusGranted(granted); }

void Machine::ClearFocusOverride() { ModelOf(mPlatform).ClearFocusOverride(); }

void Machine::SetStandsForFprintd(bool fprintd) { ModelOf(mPlatform).SetStandsForFprintd(fprintd); }

void Machine::Enroll(WINBIO_UNIT_ID unitId, const std::string& sid,
                     const std::vector<WINBIO_BIOMETRIC_SUBTYPE>& subFactors) {
  ModelOf(mPlatform).Enroll(unitId, SidOrThrow(sid), subFactors);
}

void Machine::AddTouch(const Touch& touch) { ModelOf(mPlatform).AddTouch(touch); }

void Machine::ClearTouches() { ModelOf(mPlatform).ClearTouches(); }

void Machine::AddFault(const Fault& fault) { ModelOf(mPlatform).AddFault(fault); }

void Machine::SetClockScale(double realMillisecondsPerMachineMillisecond) {
  ModelOf(mPlatform).SetClockScale(realMillisecondsPerMachineMillisecond);
}

std::string Machine::ToScenarioText() const { return detail::ScenarioText(ModelOf(mPlatform)); }

double Machine::ClockScale() const { return ModelOf(mPlatform).ClockScale(); }

std::vector<JournalEntry> Machine::Journal() const { return ModelOf(mPlatform).Journal(); }

std::vector<std::string> Machine::CallNames() const {
  std::vector<std::string> names;
  for (const JournalEntry& entry : Journal()) {
    names.push_back(entry.call);
  }
  return names;
}

std::string Machine::JournalText() const {
  std::string text;
  for (const JournalEntry& entry : Journal()) {
    text += entry.ToString() + "\n";
  }
  return text;
}

void Machine::ClearJournal() { ModelOf(mPlatform).ClearJournal(); }

void Machine::SetJournalCapacity(std::size_t entries) {
  ModelOf(mPlatform).SetJournalCapacity(entries);
}

std::uint64_t Machine::DroppedJournalEntries() const {
  return ModelOf(mPlatform).DroppedJournalEntries();
}

std::uint64_t Machine::LatestSequence() const { return ModelOf(mPlatform).LatestSequence(); }

Ledger Machine::GetLedger() const { return ModelOf(mPlatform).GetLedger(); }

bool Machine::WaitForThreadsToEnd(std::chrono::milliseconds limit) const {
  return ModelOf(mPlatform).WaitForThreadsToEnd(limit);
}

bool Machine::WaitForPendingIdentify(std::chrono::milliseconds limit, std::size_t count) const {
  return ModelOf(mPlatform).WaitForPendingIdentify(limit, count);
}

void Machine::HoldNewThreads(bool hold) { ModelOf(mPlatform).HoldNewThreads(hold); }

void Machine::ReleaseHeldThreads() { ModelOf(mPlatform).ReleaseHeldThreads(); }

bool Machine::WaitForHeldThreads(std::chrono::milliseconds limit, std::size_t count) const {
  return ModelOf(mPlatform).WaitForHeldThreads(limit, count);
}

bool Machine::WaitForCalls(std::string_view call, std::uint64_t count,
                           std::chrono::milliseconds limit) const {
  return ModelOf(mPlatform).WaitForCalls(call, count, limit);
}

// --- The default machine -----------------------------------------------------------------------

std::optional<Machine> DefaultMachine() {
  // The backend decides: on Windows the default is the real framework unless a scenario is named.
  auto* simulated = dynamic_cast<detail::SimPlatform*>(&Biometrics::DefaultPlatform());
  if (simulated == nullptr) {
    return std::nullopt;
  }
  return Machine(simulated->shared_from_this());
}

// --- MachineScope ------------------------------------------------------------------------------

struct MachineScope::Installed {
  explicit Installed(std::shared_ptr<detail::SimPlatform> installed)
      : platform(std::move(installed)), override(platform) {}
  // Kept alive while installed, and shared with each library call that holds the platform in
  // effect, so that a call still under way never meets a freed machine.
  std::shared_ptr<detail::SimPlatform> platform;
  ScopedPlatformOverride override;
};

MachineScope::MachineScope(Machine& machine) {
  ModelOf(machine.mPlatform);  // refuses a moved-from machine
  mInstalled = std::make_unique<Installed>(machine.mPlatform);
}

MachineScope::~MachineScope() = default;

}  // namespace Biometrics::sim
