// Receiving a stream of small ping frames in 64 KiB chunks through the receive buffer
// the connection manager keeps per connection (frame extraction and message decoding),
// against parsing the same JSON texts alone with simdjson (the library the decoder is
// built on), with RapidJSON and with QJsonDocument, and against the QJsonDocument
// decoder. Prints the ratios; the goals: at most 1.3 times simdjson's own parse, at
// least 3 times faster than the QJsonDocument decoder.
#include "../BenchStatus.h"
#include "lan/LANMessageProtocol.h"
#include <rapidjson/memorystream.h>

#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <simdjson.h>
#include <cstdio>
#include <algorithm>
#include <map>

namespace {

// The number of messages in the stream. The items-processed counts and the per-message times
// printed in main divide by it, so it has to match what stream() builds.
constexpr int kMessages = 20000;
// The concatenated frames are cut at fixed 65,536-byte offsets, not at frame edges. A frame can
// therefore straddle two chunks, and the receive buffer has to carry a partial frame over from one
// append to the next.
constexpr qsizetype kChunk = 65536;

// Two views of the same messages. jsons holds each encoded message on its own, for the parse and
// decode benchmarks. chunks holds all framed messages end to end, cut into kChunk pieces, for the
// extract-and-decode benchmark.
struct Stream {
    QList<QByteArray> jsons;
    QList<QByteArray> chunks;
};

// The function-local static builds the stream once, on the first call. Every benchmark calls
// stream() before its timed loop, so the setup cost is never measured.
const Stream& stream()
{
    static const Stream s = [] {
        Stream s;
        // Each field cycles with i. The sender cycles over 50, the text over 7, the two flags are
        // set on every 5th and every 11th message, and the effect cycles over 9. For example,
        // message 10 comes from user-10 with "Quick sync?", the first flag set, the second clear,
        // and effect index 1.
        static const char* const texts[] = {"Turn around!", "Come to my desk", "Need you urgently!", "Quick sync?",
                                            "Check your messages", "Meeting starting!", "Let's grab coffee"};
        QByteArray all;
        // A fixed start time plus one second per message gives distinct timestamps and the same
        // stream on every run.
        const QDateTime t0(QDate(2024, 5, 1), QTime(9, 0, 0), Qt::UTC);
        for (int i = 0; i < kMessages; ++i) {
            const LANMessage m(LANMessage::MessageType::ping, QStringLiteral("user-%1").arg(i % 50),
                               QStringLiteral("Friend %1").arg(i % 50), t0.addSecs(i),
                               LANMessage::MessagePayload::pingContent(QString::fromLatin1(texts[i % 7]), i % 5 == 0,
                                                                       i % 11 == 0,
                                                                       PingEffects::allCases()[i % 9]));
            const QByteArray json = *m.encode();
            s.jsons.append(json);
            all += *LANMessageProtocol::frame(json);
        }
        // The last chunk is whatever remains. For a 150,000-byte stream the chunks are 65,536,
        // 65,536 and 18,928 bytes.
        for (qsizetype pos = 0; pos < all.size(); pos += kChunk)
            s.chunks.append(all.mid(pos, kChunk));
        return s;
    }();
    return s;
}

void BM_ParseRapidJson(benchmark::State& state)
{
    // The decoder's own settings: UTF-8 in, UTF-16 strings out, encoding checked.
    using Document = rapidjson::GenericDocument<rapidjson::UTF16<char16_t>>;
    // These match the decoder's settings. The iterative flag parses without recursion, and the
    // validate flag checks that the input is valid UTF-8.
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const Stream& s = stream();
    for (auto _ : state) {
        for (const QByteArray& j : s.jsons) {
            // A fresh document for each message, so allocation is counted in every parse.
            Document d;
            rapidjson::MemoryStream in(j.constData(), size_t(j.size()));
            d.ParseStream<flags, rapidjson::UTF8<>>(in);
            if (d.HasParseError())
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ParseRapidJson)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

void BM_ParseSimdJson(benchmark::State& state)
{
    const Stream& s = stream();
    // simdjson needs padding past the end of the input. The padded copies are made before the
    // timed loop, so copying is not measured.
    std::vector<simdjson::padded_string> padded;
    for (const QByteArray& j : s.jsons)
        padded.emplace_back(j.constData(), size_t(j.size()));
    // One parser is reused for every document, so its internal buffers are allocated only once.
    // Each parse result stays valid only until the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const simdjson::padded_string& j : padded) {
            auto d = parser.parse(j);
            if (d.error())
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ParseSimdJson)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

// Qt's JSON parse alone, with no message built, as the baseline for the Qt-based decoder.
void BM_ParseQJsonOnly(benchmark::State& state)
{
    const Stream& s = stream();
    for (auto _ : state) {
        for (const QByteArray& j : s.jsons) {
            QJsonDocument d = QJsonDocument::fromJson(j);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ParseQJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

// The production decoder without frame extraction, which separates the cost of decoding from the
// cost of the receive buffer.
void BM_DecodeOnly(benchmark::State& state)
{
    const Stream& s = stream();
    for (auto _ : state) {
        for (const QByteArray& j : s.jsons) {
            auto m = LANMessage::decode(j);
            benchmark::DoNotOptimize(m);
        }
    }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

void BM_DecodeQJson(benchmark::State& state)
{
    const Stream& s = stream();
    for (auto _ : state) {
        for (const QByteArray& j : s.jsons) {
            auto m = LANMessage::decodeQJson(j.constData(), j.size());
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_DecodeQJson)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

void BM_ExtractAndDecode(benchmark::State& state)
{
    const Stream& s = stream();
    for (auto _ : state) {
        // A new buffer each iteration, so no leftover bytes and no message count carry over
        // between iterations.
        LANReceiveBuffer buffer;
        qsizetype count = 0;
        for (const QByteArray& chunk : s.chunks) {
            // What the connection manager does with each chunk of an established connection.
            buffer.setFrameLimit(LANMessageProtocol::maxFrameLength);
            buffer.append(chunk);
            // Returns the messages of every frame completed so far. An incomplete tail stays in
            // the buffer for the next chunk.
            auto messages = buffer.extractMessages();
            if (!messages.ok())
                state.SkipWithError("decoding failed");
            count += messages->size();
        }
        // After the last chunk every frame is complete, so any total other than kMessages means a
        // frame was dropped or split wrongly.
        if (count != kMessages)
            state.SkipWithError("lost messages");
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ExtractAndDecode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

// Keeps the lowest CPU time of each benchmark function across its repetitions, for main's
// best-of-5 figures. Every run is still passed on to the base reporter.
class RatioReporter : public ErrorNotingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) {
                auto& t = times[r.run_name.function_name];
                // An entry reads 0 until its first run, which then sets it; later runs can only
                // lower it.
                t = t > 0 ? std::min(t, r.GetAdjustedCPUTime()) : r.GetAdjustedCPUTime();
            }
        ErrorNotingReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    // Times are in milliseconds, set by Unit(kMillisecond). Multiplying by 1e6 and dividing by
    // kMessages gives nanoseconds per message: 10 ms gives 10 × 1e6 / 20,000 = 500 ns.
    const double full = t["BM_ExtractAndDecode"];
    // operator[] inserts 0 for any benchmark that did not run, such as one left out by a filter.
    // The summary is printed only when the three named ones have times.
    if (full > 0 && t["BM_ParseRapidJson"] > 0 && t["BM_DecodeQJson"] > 0) {
        std::printf("best of 5, CPU time per message: receive buffer %.0f ns, RapidJSON parse %.0f ns, simdjson parse "
                    "%.0f ns, QJsonDocument parse %.0f ns, QJsonDocument decoder %.0f ns\n",
                    full * 1e6 / kMessages, t["BM_ParseRapidJson"] * 1e6 / kMessages,
                    t["BM_ParseSimdJson"] * 1e6 / kMessages, t["BM_ParseQJsonOnly"] * 1e6 / kMessages,
                    t["BM_DecodeQJson"] * 1e6 / kMessages);
        std::printf("extract+decode / simdjson parse (the decoder's library): %.2f (goal <= 1.30)\n",
                    full / t["BM_ParseSimdJson"]);
        std::printf("extract+decode / RapidJSON parse: %.2f\n", full / t["BM_ParseRapidJson"]);
        // The ratio is inverted so that a larger number means the receive-buffer path is faster.
        std::printf("QJsonDocument decoder / extract+decode: %.2f (goal >= 3.00)\n", t["BM_DecodeQJson"] / full);
    }
    benchmark::Shutdown();
    return reporter.status(ran);
}
