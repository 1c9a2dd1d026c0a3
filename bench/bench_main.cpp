// What the library costs beyond its transfers. Each of the twelve functions runs
// against the test HID layer with an instant wheel, beside a baseline that makes
// exactly the same HIDAPI calls with the same buffers and decodes nothing. At the
// end a table gives, per operation, the median time per call of each, the ratio of
// the two (measured interleaved, see interleaved_ratio), HID transfers per call and
// heap allocations per call, and checks the targets: the transfer counts, no
// allocation outside open and enumerate, and (with --check-ratio) a ratio of at
// most 1.5.
#include <benchmark/benchmark.h>
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instant_wheel.hpp"
#include "tavo.h"

// Every heap allocation of the process is counted while the counter is armed.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
namespace {
std::atomic<std::uint64_t> allocations{0};
}
extern "C" void *malloc(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

using tavo_bench::InstantWheel;

struct Fixture {
    std::shared_ptr<InstantWheel> wheel = std::make_shared<InstantWheel>(0);  // version 1.0.1
    tavo_device *handle = nullptr;

    Fixture() {
        auto &bus = testhid::Bus::instance();
        bus.detach_all();
        bus.attach({.serial_number = L"BENCH"}, wheel)->record_calls(false);
        handle = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH");
        if (handle == nullptr) std::abort();
    }
    ~Fixture() {
        close_tavo(handle);
        testhid::Bus::instance().detach_all();
    }
};

// Runs `body` in the timed loop and records transfers per call; allocations per call
// are counted on an untimed pass of its own, where nothing but the calls can allocate.
template <class Body>
void measure(benchmark::State &state, Fixture &f, Body body) {
    constexpr int counted_calls = 1000;
    const std::uint64_t allocated = allocations.load();
    for (int i = 0; i < counted_calls; ++i) body(f);
    const double per_call = double(allocations.load() - allocated) / counted_calls;

    const std::uint64_t transfers = f.wheel->transfers;
    for (auto _ : state) body(f);
    state.counters["transfers"] = benchmark::Counter(
        static_cast<double>(f.wheel->transfers - transfers), benchmark::Counter::kAvgIterations);
    state.counters["allocations"] = per_call;
}

hid_device *device(Fixture &f) {
    return f.handle->device;
}

// The baselines: the same HIDAPI calls on buffers of the same sizes, nothing else.
void input(Fixture &f, unsigned char report) {
    unsigned char b[8] = {report};
    benchmark::DoNotOptimize(hid_get_input_report(device(f), b, sizeof b));
    benchmark::DoNotOptimize(b);
}
void three_transfers(Fixture &f, unsigned char report, unsigned char b1, unsigned char b2,
                     unsigned char b3) {
    unsigned char b[14] = {report, b1, b2, b3};
    benchmark::DoNotOptimize(hid_send_feature_report(device(f), b, sizeof b));
    benchmark::DoNotOptimize(hid_get_feature_report(device(f), b, sizeof b));
    benchmark::DoNotOptimize(hid_get_feature_report(device(f), b, sizeof b));
    benchmark::DoNotOptimize(b);
}

struct Operation {
    const char *name;
    void (*library)(Fixture &);
    void (*baseline)(Fixture &);
    double transfers;   // exactly this many per call
    bool may_allocate;  // open and enumerate allocate by design
};

const Operation operations[] = {
    {"get_tavo_description",
     [](Fixture &f) {
         tavo_description d;
         benchmark::DoNotOptimize(get_tavo_description(f.handle, &d));
         benchmark::DoNotOptimize(d);
     },
     [](Fixture &f) { input(f, 11); }, 1, false},
    {"get_tavo_status",
     [](Fixture &f) {
         tavo_status s;
         benchmark::DoNotOptimize(get_tavo_status(f.handle, &s));
         benchmark::DoNotOptimize(s);
     },
     [](Fixture &f) { input(f, 10); }, 1, false},
    {"home_tavo", [](Fixture &f) { benchmark::DoNotOptimize(home_tavo(f.handle)); },
     [](Fixture &f) { three_transfers(f, 21, 0, 0, 0); }, 3, false},
    {"move_tavo", [](Fixture &f) { benchmark::DoNotOptimize(move_tavo(f.handle, 3)); },
     [](Fixture &f) {
         input(f, 11);
         three_transfers(f, 20, 3, 0, 0);
     },
     4, false},
    {"clear_error_tavo", [](Fixture &f) { benchmark::DoNotOptimize(clear_error_tavo(f.handle)); },
     [](Fixture &f) {
         const unsigned char b[2] = {2, 0};
         benchmark::DoNotOptimize(hid_write(device(f), b, sizeof b));
     },
     1, false},
    {"read_wheel_names_tavo",
     [](Fixture &f) {
         name_slot t[TAVO_WHEEL_NAME_SLOTS];
         benchmark::DoNotOptimize(read_wheel_names_tavo(f.handle, t));
         benchmark::DoNotOptimize(t);
     },
     [](Fixture &f) {
         name_slot t[TAVO_WHEEL_NAME_SLOTS];
         input(f, 11);
         for (unsigned char k = 0; k < 11; ++k) three_transfers(f, 22, 5, 'A' + k, 0);
         benchmark::DoNotOptimize(t);
     },
     1 + 3 * 11, false},
    {"read_filter_names_tavo",
     [](Fixture &f) {
         name_slot t[TAVO_FILTER_NAME_SLOTS];
         benchmark::DoNotOptimize(read_filter_names_tavo(f.handle, 'A', t));
         benchmark::DoNotOptimize(t);
     },
     [](Fixture &f) {
         name_slot t[TAVO_FILTER_NAME_SLOTS];
         input(f, 11);
         for (unsigned char k = 1; k <= 5; ++k) three_transfers(f, 22, 3, 'A', k);
         benchmark::DoNotOptimize(t);
     },
     1 + 3 * 5, false},
    {"open_tavo+close_tavo",
     [](Fixture &) { close_tavo(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH")); },
     [](Fixture &) { hid_close(hid_open(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH")); }, 0, true},
    {"enumerate_wheels+wheels_free_enumeration",
     [](Fixture &) { wheels_free_enumeration(enumerate_wheels()); },
     [](Fixture &) { hid_free_enumeration(hid_enumerate(TAVO_VENDOR_ID, TAVO_PRODUCT_ID)); }, 0,
     true},
    {"exit_tavo", [](Fixture &) { benchmark::DoNotOptimize(exit_tavo()); },
     [](Fixture &) { benchmark::DoNotOptimize(hid_exit()); }, 0, false},
};

// The ratio of an operation to its baseline, robust to a machine whose load drifts:
// short batches of the two are timed one after the other, round after round, and the
// median of the per-round ratios is taken.
double interleaved_ratio(const Operation &op, Fixture &f) {
    using clock = std::chrono::steady_clock;
    const int batch = op.transfers > 10 ? 16 : 128;
    std::vector<double> ratios;
    for (int round = 0; round < 301; ++round) {
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) op.library(f);
        const auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) op.baseline(f);
        const auto t2 = clock::now();
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                         std::chrono::duration<double>(t2 - t1).count());
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

// Collects the median of each benchmark while the console shows the usual output.
class Collector : public benchmark::ConsoleReporter {
  public:
    struct Result {
        double ns = 0, transfers = 0, allocations = 0;
    };
    std::map<std::string, Result> medians;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) continue;
            Result r;
            r.ns = run.GetAdjustedRealTime();
            r.transfers = run.counters.at("transfers");
            r.allocations = run.counters.at("allocations");
            medians[run.run_name.function_name] = r;
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool check_ratio = false;
    std::vector<char *> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check-ratio") == 0) {
            check_ratio = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    Fixture fixture;
    for (const auto &op : operations) {
        benchmark::RegisterBenchmark(
            (std::string(op.name) + "/library").c_str(),
            [&op, &fixture](benchmark::State &s) { measure(s, fixture, op.library); });
        benchmark::RegisterBenchmark(
            (std::string(op.name) + "/baseline").c_str(),
            [&op, &fixture](benchmark::State &s) { measure(s, fixture, op.baseline); });
    }
    benchmark::Initialize(&count, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    bool targets_met = true;
    std::printf(
        "\n| operation | ns/call | baseline ns/call | ratio | transfers/call | allocations/call | "
        "baseline allocations/call | targets |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (const auto &op : operations) {
        const auto lib = collector.medians.find(std::string(op.name) + "/library");
        const auto base = collector.medians.find(std::string(op.name) + "/baseline");
        if (lib == collector.medians.end() || base == collector.medians.end()) continue;
        const auto &l = lib->second;
        const double ratio = interleaved_ratio(op, fixture);
        std::string verdict;
        if (l.transfers != op.transfers)
            verdict += " transfers≠" + std::to_string(int(op.transfers));
        if (!op.may_allocate && l.allocations != 0) verdict += " allocates";
        const bool hard_ok = verdict.empty();
        if (ratio > 1.5) verdict += " ratio>1.5";
        targets_met = targets_met && hard_ok && (!check_ratio || ratio <= 1.5);
        std::printf("| %s | %.1f | %.1f | %.2f | %g | %g | %g | %s |\n", op.name, l.ns,
                    base->second.ns, ratio, l.transfers, l.allocations, base->second.allocations,
                    verdict.empty() ? "met" : verdict.c_str());
    }
    std::printf("\n%s\n", targets_met ? "all targets met" : "TARGETS MISSED");
    return targets_met ? 0 : 1;
}
