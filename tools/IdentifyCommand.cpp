#include "IdentifyCommand.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace Biometrics::Cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kIdentifyLimitMilliseconds = 60000.0;
// A terminal need not be redrawn more often than this, however fast the machine's clock runs.
constexpr Clock::duration kShortestTick = std::chrono::milliseconds(100);
// How often to cancel again until the identification ends: well within the time a user waits
// before pressing Ctrl-C again.
constexpr Clock::duration kCancelInterval = std::chrono::milliseconds(100);

// The library's 60 s on the status line, in the time of the machine it runs on.
class Countdown {
 public:
  Countdown(StatusLine& statusLine, double clockScale, Clock::time_point start)
      : mStatusLine(statusLine),
        mClockScale(clockScale),
        mStart(start),
        mTick((std::max)(kShortestTick,
                         std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::milli>(1000.0 * clockScale)))),
        mNext(start) {}

  // Shows the time left when it is due; returns when it is due next, or nullopt without a
  // terminal to show it on.
  std::optional<Clock::time_point> Update(Clock::time_point now) {
    if (!mStatusLine.OnTerminal()) {
      return std::nullopt;
    }
    if (now >= mNext) {
      const double elapsedReal = std::chrono::duration<double, std::milli>(now - mStart).count();
      const double left = (std::max)(0.0, kIdentifyLimitMilliseconds - elapsedReal / mClockScale);
      mStatusLine.Show(std::to_string(static_cast<long long>(std::ceil(left / 1000.0))) +
                       " s left");
      while (mNext <= now) {
        mNext += mTick;
      }
    }
    return mNext;
  }

 private:
  StatusLine& mStatusLine;
  double mClockScale;
  Clock::time_point mStart;
  Clock::duration mTick;
  Clock::time_point mNext;
};

bool IsFailureText(std::string_view hresult) {
  if (hresult.substr(0, 2) != "0x") {
    return false;
  }
  std::uint32_t value = 0;
  const std::string_view digits = hresult.substr(2);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return error == std::errc() && end == digits.data() + digits.size() && (value >> 31) != 0;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The outputs of the machine's latest WinBioIdentify call, as "name" -> "value".
std::map<std::string, std::string> LatestIdentifyAnswer(const sim::Machine& machine) {
  const std::vector<sim::JournalEntry> journal = machine.Journal();
  const auto entry =
      std::find_if(journal.rbegin(), journal.rend(),
                   [](const sim::JournalEntry& call) { return call.call == "WinBioIdentify"; });
  std::map<std::string, std::string> outputs;
  if (entry != journal.rend()) {
    for (const std::string& output : entry->outputs) {
      const std::size_t equals = output.find('=');
      if (equals != std::string::npos) {
        outputs[output.substr(0, equals)] = output.substr(equals + 1);
      }
    }
  }
  return outputs;
}

// "identity(type=3,sid=S-1-5-21-1-2-3-1001)" -> "S-1-5-21-1-2-3-1001"
std::optional<std::string> SidOfIdentity(const std::string& identity) {
  const std::size_t start = identity.find("sid=");
  const std::size_t end = identity.rfind(')');
  if (start == std::string::npos || end == std::string::npos || end < start) {
    return std::nullopt;
  }
  return identity.substr(start + 4, end - start - 4);
}

void AddMachineAnswer(nlohmann::ordered_json& object, const sim::Machine& machine) {
  std::map<std::string, std::string> answer = LatestIdentifyAnswer(machine);
  const std::optional<std::uint64_t> unit = Number(answer["unit"]);
  const std::optional<std::string> user = SidOfIdentity(answer["identity"]);
  const std::optional<std::uint64_t> subFactor = Number(answer["subfactor"]);
  if (unit && user && subFactor) {
    object["match"] = {{"unit_id", *unit}, {"user", *user}, {"subfactor", *subFactor}};
  }
  if (const std::optional<std::uint64_t> detail = Number(answer["rejectdetail"])) {
    object["reject_detail"] = *detail;
  }
}

}  // namespace

int ExitCodeFor(IdentifyStatus status) {
  switch (status) {
    case F_SUCCESS:
      return kExitSuccess;
    case F_UNKNOWN_ID:
      return kExitUnknownId;
    case F_RETRY:
      return kExitRetry;
    case F_TIMEOUT:
      return kExitTimeout;
    case F_CANCELED:
      return kExitCanceled;
    case F_INTERNAL:
      return kExitInternal;
  }
  return kExitUnexpected;
}

std::string ResultText(const IdentifyResult& result, bool json, const sim::Machine* machine) {
  const auto value = static_cast<std::int32_t>(result.status);
  if (!json) {
    return std::string(IdentifyStatusName(result.status)) + " (" + std::to_string(value) + ")\n";
  }
  nlohmann::ordered_json object{{"status", IdentifyStatusName(result.status)},
                                {"value", value},
                                {"elapsed_ms", result.elapsed.count()}};
  if (machine != nullptr) {
    AddMachineAnswer(object, *machine);
  }
  return object.dump(2) + "\n";
}

IdentifyCommand::IdentifyCommand(StatusLine& statusLine, const sim::Machine* machine,
                                 JournalReader journal)
    : mStatusLine(statusLine), mMachine(machine), mJournal(std::move(journal)) {}

void IdentifyCommand::OnInterrupt(InterruptWatch::Event event) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (event == InterruptWatch::Event::Interrupt) {
    ++mInterrupts;
  } else {
    mReaderGone = true;
  }
  mChanged.notify_all();
}

IdentifyResult IdentifyCommand::Run() {
  mStatusLine.Print("Touch a fingerprint reader\n");
  const Clock::time_point start = Clock::now();
  IdentifyResult result;
  Clock::time_point end = start;
  std::exception_ptr failure;
  std::thread worker([&] {
    IdentifyStatus status = F_INTERNAL;
    std::exception_ptr error;
    try {
      status = mIdentification.Identify();
    } catch (...) {
      error = std::current_exception();
    }
    const Clock::time_point ended = Clock::now();
    const std::lock_guard<std::mutex> lock(mMutex);
    result.status = status;
    end = ended;
    failure = error;
    mEnded = true;
    mChanged.notify_all();
  });

  Countdown countdown(mStatusLine, mMachine != nullptr ? mMachine->ClockScale() : 1.0, start);
  // A cancel that comes before the framework's identify has started is lost, so every request
  // (each interrupt, the reader going) is followed by more cancels until the identification ends.
  std::size_t requestsServed = 0;
  std::optional<Clock::time_point> nextCancel;
  // A request's failed cancel, said only once a retry has failed too while the identification
  // still runs: a cancel that was merely early (session 0, or before the identify) is not news.
  std::optional<std::string> unsaidFailure;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mEnded) {
      const Clock::time_point now = Clock::now();
      const std::size_t requests = mInterrupts + (mReaderGone ? 1 : 0);
      const bool newRequest = requestsServed < requests;
      if (newRequest || (nextCancel && now >= *nextCancel)) {
        requestsServed = requests;
        nextCancel = now + kCancelInterval;
        lock.unlock();
        std::optional<std::string> failure = Cancel();
        lock.lock();
        if (newRequest) {
          unsaidFailure = std::move(failure);
        } else if (unsaidFailure && failure && !mEnded) {
          mStatusLine.Print(*unsaidFailure);
          unsaidFailure.reset();
        } else if (!failure) {
          unsaidFailure.reset();
        }
        continue;
      }
      std::optional<Clock::time_point> wake = countdown.Update(now);
      if (nextCancel) {
        wake = (std::min)(wake.value_or(*nextCancel), *nextCancel);
      }
      const auto due = [&] {
        return mEnded || requestsServed < mInterrupts + (mReaderGone ? 1 : 0);
      };
      if (wake) {
        mChanged.wait_until(lock, *wake, due);
      } else {
        mChanged.wait(lock, due);
      }
    }
  }
  worker.join();
  mStatusLine.Clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  return result;
}

// The journal tells whether the framework took the cancel; the library itself ignores the
// answer, as the framework's documentation lets it.
std::optional<std::string> IdentifyCommand::Cancel() {
  const std::size_t before = mJournal ? mJournal().size() : 0;
  mIdentification.Cancel();
  if (!mJournal) {
    return std::nullopt;
  }
  const std::vector<sim::JournalEntry> journal = mJournal();
  for (std::size_t index = before; index < journal.size(); ++index) {
    const sim::JournalEntry& entry = journal[index];
    if (entry.call == "WinBioCancel") {
      if (IsFailureText(entry.result)) {
        return "biometrics: the cancel failed: " + entry.ToString() + "\n";
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace Biometrics::Cli
