// The directory table: names, list file names and paths of the areas. A
// report-only run, since the names and paths come from the input.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("data/DIRS.DAT", data, size, {"/RA", "/C!"});
}
