// Receiving a stream of small ping frames in 64 KiB chunks (frame extraction and
// message decoding) against parsing the same JSON texts alone, in the same run.
// Prints the ratio of the two; the goal is at most 1.3.
#include "lan/LANMessageProtocol.h"

#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <algorithm>
#include <map>

namespace {

constexpr int kMessages = 20000;
constexpr qsizetype kChunk = 65536;

struct Stream {
    QList<QByteArray> jsons;
    QList<QByteArray> chunks;
};

const Stream& stream()
{
    static const Stream s = [] {
        Stream s;
        static const char* const texts[] = {"Turn around!", "Come to my desk", "Need you urgently!", "Quick sync?",
                                            "Check your messages", "Meeting starting!", "Let's grab coffee"};
        QByteArray all;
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
        for (qsizetype pos = 0; pos < all.size(); pos += kChunk)
            s.chunks.append(all.mid(pos, kChunk));
        return s;
    }();
    return s;
}

void BM_ParseJsonOnly(benchmark::State& state)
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
BENCHMARK(BM_ParseJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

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

void BM_ExtractAndDecode(benchmark::State& state)
{
    const Stream& s = stream();
    for (auto _ : state) {
        LANReceiveBuffer buffer;
        qsizetype count = 0;
        for (const QByteArray& chunk : s.chunks) {
            buffer.append(chunk);
            auto messages = buffer.extractMessages();
            if (!messages.ok())
                state.SkipWithError("decoding failed");
            count += messages->size();
        }
        if (count != kMessages)
            state.SkipWithError("lost messages");
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ExtractAndDecode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) {
                auto& t = times[r.run_name.function_name];
                t = t > 0 ? std::min(t, r.GetAdjustedCPUTime()) : r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double parse = reporter.times["BM_ParseJsonOnly"];
    const double full = reporter.times["BM_ExtractAndDecode"];
    if (parse > 0 && full > 0)
        std::printf("extract+decode / parse-only ratio (best of 5, CPU time): %.2f (goal <= 1.30)\n", full / parse);
    benchmark::Shutdown();
    return 0;
}
