// Counters kept per thread and summed when read: the thread that counts an
// event adds to its own slot with a plain load and store (one writer, no
// lock, no contended atomic), and a reader walks every slot. The slots of
// threads that have ended stay, so totals never go back.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarn::relay {

// One counter of one thread. Only its own thread adds; any thread may read.
class Tally {
 public:
  void Add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Upper bounds of a time histogram, in seconds, shortest first. Each
// histogram takes its bounds by name; these suit a host across a network.
inline constexpr std::array<double, 11> kSecondsBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A time histogram of one thread over `Bounds` (an array of doubles with a
// name of its own): one count per bound (the first bound that holds the
// value) plus the values above the last, and the sum.
template <const auto& Bounds>
struct TimeTally {
  std::array<Tally, Bounds.size() + 1> buckets;
  Tally sum_ns;

  void Observe(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < Bounds.size() && s > Bounds[i]) ++i;
    buckets[i].Add();
    sum_ns.Add(d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0);
  }
};

// The histogram summed over threads, buckets cumulative as exposition wants them.
template <const auto& Bounds>
struct TimeTotals {
  std::array<std::uint64_t, Bounds.size()> le{};  // count at or below each bound
  std::uint64_t count = 0;
  double sum = 0;
};

template <const auto& Bounds>
void AddTo(TimeTotals<Bounds>& t, const TimeTally<Bounds>& h) {
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < Bounds.size(); ++i) {
    below += h.buckets[i].Get();
    t.le[i] += below;
  }
  t.count += below + h.buckets.back().Get();
  t.sum += static_cast<double>(h.sum_ns.Get()) / 1e9;
}

// A dial, a backend call: times to a host across a network.
using SecondsTally = TimeTally<kSecondsBounds>;
using SecondsTotals = TimeTotals<kSecondsBounds>;

// The slots of one kind of counters, one per thread that has counted; each
// Slot type has slots of its own.
template <typename Slot>
class ThreadSlots {
 public:
  // This thread's slot, made on its first event.
  static Slot& Mine() {
    thread_local constinit Slot* mine = nullptr;
    if (mine == nullptr) [[unlikely]]
      mine = Register();
    return *mine;
  }

  // Calls f(slot) for every slot made so far.
  template <typename F>
  static void ForEach(F&& f) {
    std::lock_guard lk(Mutex());
    for (const Slot& s : Slots()) f(s);
  }

 private:
  static Slot* Register() {
    std::lock_guard lk(Mutex());
    return &Slots().emplace_back();
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  // a deque never moves what it holds, so every thread's pointer stays good
  static std::deque<Slot>& Slots() {
    static std::deque<Slot> slots;
    return slots;
  }
};

}  // namespace tarn::relay
