// The date-change file: names and dates given to listed files.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("DIRVELOX.FIL", data, size, {"/F", "/RA", "/C!"});
}
