// Loading time of a protocol description by the number of commands, each
// with four request and four reply parameters.
//   protocol_load_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "protocol/Protocol.h"

namespace {

void LoadProtocol(benchmark::State& state) {
    const int commands = static_cast<int>(state.range(0));
    std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("hartcon-bench-" + std::to_string(::getpid()) + "-" + std::to_string(commands) + ".xml");
    std::string xml = bench::GenerateProtocol(commands);
    std::ofstream(file, std::ios::binary) << xml;
    for (auto _ : state) {
        TProtocol protocol(file.string());
        if (protocol.CommandCount() != commands) state.SkipWithError("wrong command count");
        benchmark::DoNotOptimize(protocol);
    }
    std::filesystem::remove(file);
    state.counters["bytes"] = static_cast<double>(xml.size());
    // Time per command: linear growth keeps it flat across the sizes.
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(commands), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(LoadProtocol)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
