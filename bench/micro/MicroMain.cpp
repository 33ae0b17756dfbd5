// The C++ micro-benchmarks: the log function, String, UTF-8 checking and repair, base64
// decoding, and memcpy as the bandwidth limit. Every benchmark that the log function touches runs
// with the stand-in logger quiet (no echo to standard error).
#include <benchmark/benchmark.h>

#include "KelmTestControl.h"

int main(int argc, char** argv) {
    KelmTestSetEcho(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
