// An area's extended descriptions (its .ext): the records as read, and the
// account a run gives of them.
#include <cstdlib>

#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ExtParse parsed;
    ExtRecords(bytes, parsed);
    // The records read are the file's first bytes, each whole, in order;
    // all of it when it is well formed.
    std::string again;
    for (const ExtRecordAt& r : parsed.records) again.append(bytes, r.at, r.size);
    if (bytes.compare(0, again.size(), again) != 0) std::abort();
    if (parsed.well_formed != (again.size() == bytes.size())) std::abort();
    return fuzzrun::RunWith("data/UPLOADS.EXT", data, size, {"/RA", "/C!"});
}
