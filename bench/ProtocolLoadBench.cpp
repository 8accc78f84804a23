// Loading time of a protocol description by the number of commands, each
// with four request and four reply parameters.
//   protocol_load_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "protocol/Protocol.h"

namespace {

std::string GenerateProtocol(int commands) {
    static const char* const formats[] = {"byte", "bin", "float", "text", "date"};
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hart>\n  <commands>\n";
    for (int c = 0; c < commands; ++c) {
        xml += "    <command>\n      <id>" + std::to_string(c) + "</id>\n";
        xml += "      <desc>Команда номер " + std::to_string(c) + "</desc>\n      <indata>\n";
        for (int p = 0; p < 4; ++p)
            xml += std::string("        <param format=\"") + formats[(c + p) % 5] + "\" length=\"4\">Параметр запроса " +
                   std::to_string(p) + "</param>\n";
        xml += "      </indata>\n      <outdata>\n";
        for (int p = 0; p < 4; ++p)
            xml += std::string("        <param format=\"") + formats[(c + p + 2) % 5] +
                   "\" length=\"0x8\">Параметр ответа " + std::to_string(p) + "</param>\n";
        xml += "      </outdata>\n    </command>\n";
    }
    xml += "  </commands>\n  <statuses>\n";
    for (int s = 0; s < 64; ++s)
        xml += "    <status id=\"" + std::to_string(s * 256) + "\">Код ответа " + std::to_string(s) + "</status>\n";
    xml += "  </statuses>\n</hart>\n";
    return xml;
}

void LoadProtocol(benchmark::State& state) {
    const int commands = static_cast<int>(state.range(0));
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("hartcon-bench-" + std::to_string(::getpid()) + "-" + std::to_string(commands) + ".xml");
    std::string xml = GenerateProtocol(commands);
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
