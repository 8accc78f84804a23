// libFuzzer target for the HART-IP message reader, which takes whatever a
// server (or anything listening on its port) sends. The first byte picks how
// the rest is cut into reads of a TCP stream; the rest is the stream, and
// also one datagram.
//
// Promises checked: every message given is the stream's own bytes, in order,
// with a header that passed every check; how the bytes are cut into reads
// changes nothing; a refused header gives nothing more; and what waits in the
// reader for the rest of a message is never more than one message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "serial/HartIp.h"

using namespace hartip;

namespace {

struct TRun {
    std::vector<TMessage> Messages;
    THeaderFault Fault = THeaderFault::None;
};

// Feeds the stream in reads of 1 + (seed-driven) bytes, taking every message
// as soon as it is whole.
TRun Read(std::span<const std::uint8_t> stream, std::uint8_t seed) {
    TRun run;
    TStreamReader reader;
    std::size_t at = 0;
    unsigned state = seed;
    while (at < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t take =
            seed == 0 ? stream.size() - at : std::min<std::size_t>(1 + (state >> 16) % 23, stream.size() - at);
        reader.Feed(stream.subspan(at, take));
        at += take;
        while (auto m = reader.Next()) run.Messages.push_back(std::move(*m));
        FUZZ_CHECK(reader.Buffered() < MaxMessageSize, "the reader holds more than one message");
        if (reader.Fault() != THeaderFault::None) {
            FUZZ_CHECK(reader.Buffered() == 0, "a refused stream keeps bytes");
            run.Fault = reader.Fault();
            break;
        }
    }
    if (run.Fault != THeaderFault::None) {
        reader.Feed(stream);
        FUZZ_CHECK(!reader.Next() && reader.Buffered() == 0, "a refused stream gave more");
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> stream(bytes + 1, size - 1);

    const TRun cut = Read(stream, bytes[0]);
    const TRun whole = Read(stream, 0);
    FUZZ_CHECK(cut.Fault == whole.Fault, "the reads' sizes changed the refusal");
    FUZZ_CHECK(cut.Messages.size() == whole.Messages.size(), "the reads' sizes changed the messages");

    std::size_t at = 0;
    for (std::size_t i = 0; i < cut.Messages.size(); ++i) {
        const TMessage& m = cut.Messages[i];
        FUZZ_CHECK(m.Body == whole.Messages[i].Body, "the reads' sizes changed a body");
        FUZZ_CHECK(m.Header.ByteCount == HeaderSize + m.Body.size(), "the body is not what the byte count says");
        const auto header = ReadHeader(stream.subspan(at));
        FUZZ_CHECK(header && header->Fault == THeaderFault::None, "a message with a refused header was given");
        const std::vector<std::uint8_t> again = Encode(m.Header, m.Body);
        FUZZ_CHECK(again.size() <= stream.size() - at, "a message is longer than the stream");
        FUZZ_CHECK(std::equal(again.begin(), again.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)),
                   "a message is not the stream's own bytes");
        at += again.size();
        (void)ReadSessionInitiate(m.Body);
    }

    // The same bytes as one datagram: the first message, or a refusal.
    if (const auto datagram = ReadDatagram(stream)) {
        if (datagram->Fault == THeaderFault::None) {
            FUZZ_CHECK(!cut.Messages.empty() && datagram->Message.Body == cut.Messages.front().Body,
                       "a datagram reads otherwise than the stream");
        } else {
            FUZZ_CHECK(cut.Messages.empty(), "a refused datagram is a message of the stream");
        }
    } else {
        FUZZ_CHECK(stream.size() < HeaderSize, "a datagram with a whole header gave nothing");
    }
    return 0;
}
