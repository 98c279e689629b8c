// AMF0 encode + decode of a typical administration result record (level,
// code, timestamp, description and a "data" array of 16 status members)
// with the administration server's ZQParser, against the RTMP wire layer's
// AmfStream on the same record. The number that matters is the ratio
// printed at the end (ZQParser time over AmfStream time), measured in this
// run; for a steady ratio run with --benchmark_repetitions=6 (the medians
// are compared).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/bench_time_reporter.h"
#include "control/plqmg_control_http/admin/amf/ZQParser.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

namespace {

const int kDataMembers = 16;

ZQAmfValue zqRecord()
{
    ZQDataArrayPtr record(new ZQDataArray());
    record->append("level", ZQAmfValue("status"));
    record->append("code", ZQAmfValue("Request succeeded."));
    ZQAmfValue stamp;
    stamp.setDate(1798300800123.0, 0);
    record->append("timestamp", stamp);
    record->append("description", ZQAmfValue("Gateway status"));
    ZQDataArrayPtr data(new ZQDataArray());
    for (int i = 0; i < kDataMembers; ++i) {
        std::string name = "member" + std::to_string(i);
        ZQAmfValue v;
        if (i % 2 == 0)
            v.setNumber(double(i * 1000 + 7));
        else
            v.setString(("value of " + name).c_str());
        data->append(name.c_str(), v);
    }
    ZQAmfValue d;
    d.setEcmaArray(data.Ptr());
    record->append("data", d);
    ZQAmfValue out;
    out.setContainer(record.Ptr(), ZQAmfValue::OBJECT);
    return out;
}

AmfValue rtmpRecord(AmfObject*& recordOut, AmfObject*& dataOut)
{
    AmfObject* record = new AmfObject(8);
    AmfValue s;
    s.setString("status");
    record->add("level", s);
    s.setString("Request succeeded.");
    record->add("code", s);
    AmfValue stamp;
    stamp.setDate(1798300800123.0, 0);
    record->add("timestamp", stamp);
    s.setString("Gateway status");
    record->add("description", s);
    AmfObject* data = new AmfObject(kDataMembers);
    for (int i = 0; i < kDataMembers; ++i) {
        std::string name = "member" + std::to_string(i);
        AmfValue v;
        if (i % 2 == 0)
            v.setNumber(double(i * 1000 + 7));
        else
            v.setString(("value of " + name).c_str());
        data->add(name.c_str(), v);
    }
    AmfValue d;
    d.setContainer(data, AMF_ECMA_ARRAY);
    record->add("data", d);
    AmfValue out;
    out.setContainer(record, AMF_OBJECT);
    recordOut = record;
    dataOut = data;
    return out;
}

void BM_ZQParserRecord(benchmark::State& state)
{
    ZQAmfValue record = zqRecord();
    for (auto _ : state) {
        ZQParser out;
        out.transferValue(record);
        ZQParser in(out.data(), out.position());
        ZQAmfValue back;
        in.transferValue(back);
        benchmark::DoNotOptimize(back.getObject());
    }
}
BENCHMARK(BM_ZQParserRecord);

void BM_AmfStreamRecord(benchmark::State& state)
{
    AmfObject* record = nullptr;
    AmfObject* data = nullptr;
    AmfValue value = rtmpRecord(record, data);
    for (auto _ : state) {
        AmfStream out;
        out.write(value);
        AmfStream in(out.data(), out.size());
        AmfValue back;
        in.value(back);
        benchmark::DoNotOptimize(back.getContainer());
    }
    value.clear();
    delete data;
    delete record;
}
BENCHMARK(BM_AmfStreamRecord);

class RatioReporter : public TimeKeepingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double ours = timeOf("BM_ZQParserRecord"), anchor = timeOf("BM_AmfStreamRecord");
        if (ours > 0 && anchor > 0)
            std::printf("AMF0 result record encode+decode: ZQParser %.0f ns, AmfStream %.0f ns, ratio %.3f\n", ours,
                        anchor, ours / anchor);
    }

};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
