// The inclusion file: its check at start-up and the selection of areas.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("DIRVELOX.INC", data, size, {"/I", "/Z", "/C!"});
}
