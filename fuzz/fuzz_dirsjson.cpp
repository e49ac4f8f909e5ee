// WWIV 5's area table dirs.json beside DIRS.DAT: names, list file names,
// paths and masks of the areas, compared with DIRS.DAT. A report-only run,
// since the names and paths come from the input.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("data/dirs.json", data, size, {"/RA", "/C!"});
}
