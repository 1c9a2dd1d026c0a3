// How soon the session sees a wheel arrive, and what it costs: the session's poll
// schedule beside a fixed 20 ms beat (a status read 20 ms after the end of the last
// one, the confirming read 2 ms after the first sight of the target), on simulated
// wheels whose arrival time is known exactly (the simulated travel).
//
//   - HID transfers per move, on the session's own clock moved by hand (so they are
//     exact, whatever the machine's load): for 1, 3 and 7 slots at 40 ms and 500 ms a
//     slot, once the wheel's motions are learned; the first motion's count beside it.
//     Judged: the session makes no more transfers than the beat. Idle, one status read
//     per idle period (judged).
//   - Arrival latency (the arrived event minus the simulated arrival) and CPU per move,
//     with the real clock, the session on its own thread: figures, not judged.
//
//   tavo_bench_arrival           brief: latency at zero travel and 40 ms a slot
//   tavo_bench_arrival --full    latency at 500 ms a slot too (about a minute)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"
#include "tavo/motion.hpp"
#include "tavo/session.hpp"
#include "tavosim/hid.hpp"
#include "testhid/bus.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace session = tavo::session;

constexpr int filter_count = 8;  // room for a travel of 7 slots
constexpr int distances[] = {1, 3, 7};

struct Wheel {
    std::shared_ptr<testhid::Attached> attached;
    tavosim::HidWheel *sim = nullptr;
};

Wheel attach(milliseconds slot_time, tavosim::Wheel::Clock clock) {
    auto &bus = testhid::Bus::instance();
    bus.detach_all();
    const auto config =
        tavosim::WheelBuilder().serial(L"BENCH").filters(filter_count).slot_time(slot_time).build();
    auto device = std::make_shared<tavosim::HidWheel>(config, std::move(clock));
    Wheel wheel{
        bus.attach({config.vendor_id, config.product_id, config.serial_number, true}, device),
        device.get()};
    return wheel;
}

int target_after(int from, int distance) {
    return (from - 1 + distance) % filter_count + 1;
}

// ---- Transfers, on a clock moved by hand ---------------------------------------------

struct HandClock {
    steady_clock::time_point now = steady_clock::time_point{} + 1000h;
    std::function<steady_clock::time_point()> function() {
        return [this] { return now; };
    }
};

// The fixed beat, as the session polled before: the library's calls on a handle, the
// motion judged by the session's own rule.
std::size_t beat_move(tavo_device *handle, int from, int target,
                      const std::function<void(milliseconds)> &wait,
                      const std::function<milliseconds()> &since) {
    session::MotionPlan plan;
    plan.from = from;
    plan.target = target;
    plan.distance = session::travel(from, target, filter_count);
    session::Motion motion(plan);
    if (move_tavo(handle, static_cast<std::uint16_t>(target)) != 0) return 0;
    std::size_t polls = 0;
    while (motion.verdict() == session::Verdict::pending) {
        wait(motion.confirming() ? 2ms : 20ms);
        tavo_status status;
        const int code = get_tavo_status(handle, &status);
        ++polls;
        motion.feed(since(), code == 0 ? std::optional<int>(status.position) : std::nullopt);
    }
    return polls;
}

// Runs a session on the hand clock until its motion has finished.
void run_motion(session::Session &s, HandClock &clock) {
    for (int guard = 0; guard < 1000000; ++guard) {
        const auto next = s.tick();
        if (!s.snapshot().moving()) return;
        clock.now = std::max(clock.now, next);
    }
}

struct Count {
    double beat = 0, first = 0, learned = 0;
};

Count count_transfers(milliseconds slot_time, int distance) {
    Count count;
    {
        HandClock clock;
        Wheel wheel = attach(slot_time, clock.function());
        tavo_device *handle = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH");
        if (handle == nullptr) return count;
        int from = 1;
        const auto started = clock.now;
        const std::size_t before = wheel.attached->calls().size();
        const int target = target_after(from, distance);
        beat_move(
            handle, from, target, [&](milliseconds d) { clock.now += d; },
            [&] { return std::chrono::duration_cast<milliseconds>(clock.now - started); });
        count.beat = static_cast<double>(wheel.attached->calls().size() - before);
        close_tavo(handle);
    }
    HandClock clock;
    Wheel wheel = attach(slot_time, clock.function());
    session::Settings settings;
    settings.serial = "BENCH";
    session::Session s(settings, {}, clock.function());
    if (!s.connect()) return count;
    int from = 1;
    for (int k = 0; k < 3; ++k) {  // the first motion, then two learned ones
        const std::size_t before = wheel.attached->calls().size();
        from = target_after(from, distance);
        if (!s.move(from)) return count;
        run_motion(s, clock);
        const auto n = static_cast<double>(wheel.attached->calls().size() - before);
        if (k == 0) count.first = n;
        if (k == 2) count.learned = n;
        clock.now += 3s;  // idle between moves
        s.tick();
    }
    return count;
}

std::size_t idle_reads_in(std::chrono::seconds span) {
    HandClock clock;
    Wheel wheel = attach(0ms, clock.function());
    session::Settings settings;
    settings.serial = "BENCH";
    session::Session s(settings, {}, clock.function());
    if (!s.connect()) return 0;
    const std::size_t before = wheel.attached->calls().size();
    const auto end = clock.now + span;
    while (true) {
        const auto next = s.tick();
        if (next > end) break;
        clock.now = std::max(clock.now, next);
    }
    return wheel.attached->calls().size() - before;
}

// ---- Latency and CPU, with the real clock ----------------------------------------------

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    std::vector<double> latency_ms;
    double cpu_ms_per_move = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double maximum(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

Figures beat_latency(milliseconds slot_time, int moves) {
    Figures f;
    Wheel wheel = attach(slot_time, steady_clock::now);
    tavo_device *handle = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH");
    if (handle == nullptr) return f;
    const double cpu = cpu_seconds();
    int from = 1;
    for (int k = 0; k < moves; ++k) {
        const int distance = distances[k % 3];
        const int target = target_after(from, distance);
        const auto started = steady_clock::now();
        beat_move(
            handle, from, target, [](milliseconds d) { std::this_thread::sleep_for(d); },
            [&] {
                return std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
            });
        const auto arrival = started + distance * slot_time;
        f.latency_ms.push_back(
            std::chrono::duration<double, std::milli>(steady_clock::now() - arrival).count());
        from = target;
    }
    f.cpu_ms_per_move = (cpu_seconds() - cpu) * 1000 / moves;
    close_tavo(handle);
    return f;
}

Figures session_latency(milliseconds slot_time, int moves) {
    Figures f;
    Wheel wheel = attach(slot_time, steady_clock::now);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<steady_clock::time_point> arrived;
    session::Settings settings;
    settings.serial = "BENCH";
    session::Session s(settings, [&](const session::Event &e) {
        if (e.kind != session::EventKind::arrived && e.kind != session::EventKind::failed) return;
        std::lock_guard lock(mutex);
        arrived = steady_clock::now();
        changed.notify_all();
    });
    if (!s.connect()) return f;
    s.start();
    int from = 1;
    // One motion of each distance first, to learn them; then the measured ones.
    double cpu = 0;
    for (int k = -3; k < moves; ++k) {
        if (k == 0) cpu = cpu_seconds();
        const int distance = distances[(k + 3) % 3];
        const int target = target_after(from, distance);
        {
            std::lock_guard lock(mutex);
            arrived.reset();
        }
        const auto started = steady_clock::now();
        if (!s.move(target)) break;
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [&] { return arrived.has_value(); })) break;
        if (k >= 0) {
            f.latency_ms.push_back(std::chrono::duration<double, std::milli>(
                                       *arrived - (started + distance * slot_time))
                                       .count());
        }
        from = target;
    }
    f.cpu_ms_per_move = (cpu_seconds() - cpu) * 1000 / std::max(moves, 1);
    s.stop();
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    bool full = false;
    for (int i = 1; i < argc; ++i) full = full || std::strcmp(argv[i], "--full") == 0;
    bool met = true;

    std::printf("HID transfers per move (the move's own 4 included), the hand-moved clock:\n\n");
    std::printf(
        "| ms/slot | slots | 20 ms beat | session, learned | session, first motion | "
        "target |\n|---:|---:|---:|---:|---:|---|\n");
    for (const auto slot_time : {40ms, 500ms}) {
        for (const int distance : distances) {
            const Count c = count_transfers(slot_time, distance);
            const bool ok = c.learned > 0 && c.learned <= c.beat;
            met = met && ok;
            std::printf("| %lld | %d | %g | %g | %g | %s |\n",
                        static_cast<long long>(slot_time.count()), distance, c.beat, c.learned,
                        c.first, ok ? "met" : "MORE THAN THE BEAT");
        }
    }
    const std::size_t idle = idle_reads_in(10s);
    const bool idle_ok = idle == 10;
    met = met && idle_ok;
    std::printf("\nidle: %zu status reads in 10 s (%s)\n", idle,
                idle_ok ? "met" : "NOT ONE A SECOND");

    std::printf(
        "\nArrival seen after the simulated arrival, real clock (1, 3, 7 slots in turn; "
        "times not judged):\n\n");
    std::printf(
        "| ms/slot | moves | beat median ms | beat max ms | session median ms | "
        "session max ms | beat CPU ms/move | session CPU ms/move |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<milliseconds> slot_times{0ms, 40ms};
    if (full) slot_times.push_back(500ms);
    for (const auto slot_time : slot_times) {
        const int moves = slot_time >= 500ms ? 6 : full ? 30 : 15;
        const Figures beat = beat_latency(slot_time, moves);
        const Figures ours = session_latency(slot_time, moves);
        std::printf("| %lld | %d | %.1f | %.1f | %.1f | %.1f | %.3f | %.3f |\n",
                    static_cast<long long>(slot_time.count()), moves, median(beat.latency_ms),
                    maximum(beat.latency_ms), median(ours.latency_ms), maximum(ours.latency_ms),
                    beat.cpu_ms_per_move, ours.cpu_ms_per_move);
        met = met && ours.latency_ms.size() == static_cast<std::size_t>(moves);
    }
    testhid::Bus::instance().detach_all();
    std::printf("\n%s\n", met ? "all targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}
