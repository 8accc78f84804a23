// The Windows build's reply end under wine against the Linux build, on one
// hart-sim line paced at 1200 baud: the time per exchange of a repeat series
// "s 1 N 0" with ReplyEnd=Quiet and ReplyEnd=Frame, for hartcon on Linux and
// hartcon.exe under wine, each in a folder of its own, input and output on
// pipes. With Frame a reply ends at its last byte on both; with Quiet both
// wait the quiet time after it.
//
// Needs the Windows build and a wine prefix whose COM1 is a link in a ports
// folder (as the Windows gate of ./build.sh test makes them): HARTCON_WINDOWS_EXE
// names hartcon.exe, WINEPREFIX the prefix, HARTCON_WINE_PORTS the folder.
// Without them it says so and measures nothing. ./build.sh bench sets them.
// Usage: wine_bench [exchanges per series]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"

using namespace bench;

namespace {

// Frame under wine against Frame on Linux.
constexpr double FrameTarget = 1.03;

const std::string Address = "3E00000000";
// ASCII parts of the address prompt and of a reply line of command 1, which
// either build writes whatever its output's character set.
const std::string AddressPrompt = ": 0x";
const std::string Reply = " 86 3E00000000 01 ";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One program in a folder of its own with ReplyEnd=`setting`; COM1 is the
// simulator's line, by its path on Linux and through the prefix under wine.
double MsPerExchange(const std::string& setting, bool underWine, const std::string& link, int exchanges) {
    TTempFolder folder("hartcon-wine-bench-");
    std::string program;
    if (underWine) {
        std::filesystem::copy_file(std::getenv("HARTCON_WINDOWS_EXE"), folder.File("hartcon.exe"));
        // The program's environment is a fixed one: the prefix goes by the script.
        folder.Write("run", std::string("#!/bin/sh\nWINEPREFIX='") + std::getenv("WINEPREFIX") +
                                "' WINEDEBUG=-all exec /usr/lib/wine/wine64 hartcon.exe\n");
        std::filesystem::permissions(folder.File("run"), std::filesystem::perms::owner_all);
        folder.Write("Options.ini", "[common]\r\nReplyEnd=" + setting + "\r\n");
        program = folder.File("run");
    } else {
        std::filesystem::copy_file(HARTCON_BINARY, folder.File("hartcon"));
        folder.Write("Options.ini", "[common]\nReplyEnd=" + setting + "\n[ports]\nCOM1=" + link + "\n");
        program = folder.File("hartcon");
    }
    std::filesystem::copy_file(HARTCON_SOURCE_DIR "/Protocol.xml", folder.File("Protocol.xml"));
    TChild child(program, folder.Path());
    auto expect = [&](const std::string& text, int count, int timeoutMs) {
        if (!child.WaitForCount(text, count, timeoutMs))
            throw std::runtime_error("no \"" + text + "\" (" + setting + (underWine ? ", wine" : ", Linux") +
                                     "); output: " + child.Unconsumed().substr(0, 400) + "; errors: " + child.Errors());
    };
    auto send = [&](const std::string& line) {
        child.Type(line + "\n");
        expect(AddressPrompt, 1, 30000);
        child.Type(Address + "\n");
    };
    send("s 1");  // the port opened, the first exchange done
    expect(Reply, 1, 30000);
    const auto start = Clock::now();
    send("s 1 " + std::to_string(exchanges) + " 0");
    expect(Reply, exchanges, exchanges * 3000);
    const double perExchange = Ms(Clock::now() - start) / exchanges;
    child.Type("q\n");
    child.WaitExit(15000);
    return perExchange;
}

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = CountArgument(argc, argv, 20, "wine_bench [exchanges per series]");
    const char* exe = std::getenv("HARTCON_WINDOWS_EXE");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* ports = std::getenv("HARTCON_WINE_PORTS");
    if (!exe || !prefix || !ports) {
        std::printf(
            "Skipped: HARTCON_WINDOWS_EXE, WINEPREFIX and HARTCON_WINE_PORTS name the Windows build, its "
            "wine prefix and the folder of its COM ports (./build.sh bench sets them)\n");
        return 0;
    }
    try {
        // The prefix's COM1 is this link.
        const std::string link = std::string(ports) + "/com1";
        THartSim sim(HART_SIM_PATH, link, {"--device", "drift=0"});
        double linux[2], wine[2];
        const char* const settings[2] = {"Quiet", "Frame"};
        for (int i = 0; i < 2; ++i) {
            linux[i] = MsPerExchange(settings[i], false, link, exchanges);
            wine[i] = MsPerExchange(settings[i], true, link, exchanges);
        }
        std::printf("Repeat series \"s 1 %d 0\" at 1200 baud, ms per exchange:\n", exchanges);
        for (int i = 0; i < 2; ++i)
            std::printf("  ReplyEnd=%s: Linux %.1f ms, wine %.1f ms, wine / Linux %.3f\n", settings[i], linux[i],
                        wine[i], wine[i] / linux[i]);
        const double frame = wine[1] / linux[1];
        const bool met = frame <= FrameTarget;
        std::printf("  Frame under wine: %.3f x Linux (target <= %.2f) %s\n", frame, FrameTarget,
                    met ? "met" : "MISSED");
        std::printf("  Quiet / Frame under wine: %.3f (the quiet time saved)\n", wine[0] / wine[1]);
        return met ? 0 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wine_bench: %s\n", e.what());
        return 1;
    }
}
