#include "SideBySide.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <numeric>
#include <set>

namespace Biometrics::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Calls whose first argument is a session that an earlier open handed out.
const std::set<std::string> kSessionCalls = {"WinBioCloseSession", "WinBioEnumEnrollments",
                                             "WinBioIdentify", "WinBioCancel"};

class Renamer {
 public:
  explicit Renamer(std::string kind) : mKind(std::move(kind)) {}

  std::string Name(const std::string& value) {
    const auto found = mNames.find(value);
    if (found != mNames.end()) {
      return found->second;
    }
    return mNames.emplace(value, mKind + "#" + std::to_string(mNames.size() + 1)).first->second;
  }
  [[nodiscard]] bool Knows(const std::string& value) const { return mNames.count(value) != 0; }

  // Renames the digits after each `prefix` in `text`.
  void RenameAfter(std::string& text, const std::string& prefix) {
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      std::size_t end = start;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
      }
      if (end > start) {
        text.replace(start, end - start, Name(text.substr(start, end - start)));
      }
    }
  }

 private:
  std::string mKind;
  std::map<std::string, std::string> mNames;
};

// A run that a context switch or another process's burst hit is an outlier; the median of the
// pairs run side by side ignores it, where a ratio of sums would not.
double Median(std::vector<double>& values) {
  if (values.empty()) {
    return 0.0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

std::vector<std::string> ComparableJournal(const sim::Machine& machine) {
  Renamer sessions("session");
  Renamer handles("handle");
  Renamer threads("thread");
  std::vector<std::string> lines;
  for (sim::JournalEntry entry : machine.Journal()) {
    if (kSessionCalls.count(entry.call) != 0 && !entry.arguments.empty() &&
        sessions.Knows(entry.arguments[0])) {
      entry.arguments[0] = sessions.Name(entry.arguments[0]);
    }
    std::string line = entry.ToString();
    sessions.RenameAfter(line, "session=");
    handles.RenameAfter(line, "handle:");
    threads.RenameAfter(line, "threadid=");
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<double> RunSideBySide(benchmark::State& state, sim::Machine& machine,
                                  const std::vector<Contender>& contenders, bool sameCalls) {
  const auto runOnce = [&machine](const Contender& contender) {
    if (contender.prepare) {
      contender.prepare();
    }
    machine.ClearJournal();
    const Clock::time_point start = Clock::now();
    contender.run();
    const Clock::duration took = Clock::now() - start;
    return took;
  };

  std::vector<std::string> expected;
  for (const Contender& contender : contenders) {
    runOnce(contender);
    std::vector<std::string> calls = ComparableJournal(machine);
    if (&contender == &contenders.front() || !sameCalls) {
      expected = std::move(calls);
      continue;
    }
    for (std::size_t index = 0; index < std::max(expected.size(), calls.size()); ++index) {
      const std::string want = index < expected.size() ? expected[index] : "(nothing)";
      const std::string got = index < calls.size() ? calls[index] : "(nothing)";
      if (want != got) {
        std::string message = contender.name;
        message += " differs from " + contenders.front().name + " at call ";
        message += std::to_string(index + 1) + ": ";
        message += got;
        message += " instead of ";
        message += want;
        state.SkipWithError(message.c_str());
        return {};
      }
    }
  }

  std::vector<std::vector<double>> times(contenders.size());  // microseconds, per iteration
  std::vector<std::vector<double>> ratios(contenders.size());
  // Every order in turn: a run can leave work behind for the next one (a worker thread that the
  // machine is still joining, memory to give back), so each contender must follow each other one
  // as often as it is followed by it.
  std::vector<std::vector<std::size_t>> orders;
  std::vector<std::size_t> order(contenders.size());
  std::iota(order.begin(), order.end(), 0);
  do {
    orders.push_back(order);
  } while (std::next_permutation(order.begin(), order.end()));
  std::size_t iteration = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    for (const std::size_t index : orders[iteration % orders.size()]) {
      times[index].push_back(
          std::chrono::duration<double, std::micro>(runOnce(contenders[index])).count());
    }
    machine.ClearJournal();
    ++iteration;
    for (std::size_t index = 1; index < contenders.size(); ++index) {
      ratios[index].push_back(times.front().back() / times[index].back());
    }
    state.SetIterationTime(times.front().back() / 1e6);
  }

  std::vector<double> microseconds;
  for (std::size_t index = 0; index < contenders.size(); ++index) {
    microseconds.push_back(Median(times[index]));
    state.counters[contenders[index].name + " us"] = microseconds.back();
    if (index > 0) {
      state.counters[contenders.front().name + "/" + contenders[index].name] =
          Median(ratios[index]);
    }
  }
  return microseconds;
}

}  // namespace Biometrics::bench
