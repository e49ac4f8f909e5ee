// The archiver table, read by the backup (its revision check and the look-up
// of the archiver) and, when the input's first byte is odd, by the crash
// recovery of an interrupted run. The command lines that the table forms
// reach /bin/true only.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool recovery = size > 0 && (data[0] & 1);
    // A run that may change lists: only such a run reads the table for a backup.
    return fuzzrun::RunWith("DVFILES.DAT", data, size, {"/Z"}, recovery);
}
