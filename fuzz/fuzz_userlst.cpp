// The user list, looked up for the uploader fix.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzrun::RunWith("data/USER.LST", data, size, {"/U2", "/RU", "/C!"});
}
