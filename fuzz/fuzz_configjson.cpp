// WWIV 5's config.json in a main directory without CHAIN.TXT: its
// config.datadir names the data directory. A report-only run: the directory
// it names comes from the input. "@DATA@" in the input stands for the
// tree's data directory, so that seeds can reach the pass.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzrun::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string config(reinterpret_cast<const char*>(data), size);
    const std::string token = "@DATA@";
    for (std::size_t at = config.find(token); at != std::string::npos; at = config.find(token, at))
        config.replace(at, token.size(), fuzzrun::TheTree().data), at += fuzzrun::TheTree().data.size();
    return fuzzrun::RunWith("config.json", reinterpret_cast<const std::uint8_t*>(config.data()),
                            config.size(), {"/RA"}, false, {"CHAIN.TXT"});
}
