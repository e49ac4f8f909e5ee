// An area list as the BBS keeps it: header record and entries, every check
// and fix on, the rewritten list moved into the data directory.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("data/UPLOADS.DIR", data, size,
                            {"/S", "/D", "/U1", "/RA", "/Z", "/F", "/C!"});
}
