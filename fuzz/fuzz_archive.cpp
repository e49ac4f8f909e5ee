// The verification of a new backup archive: the bytes the archiver left are
// read in-process and matched against the copies it was given. Nothing is
// extracted and nothing is run.
#include "fuzz_run.h"

namespace {

// The copies of the seeds in fuzz/corpus/archive: two lists and DIRS.DAT.
std::vector<StagedFile> Given() {
    std::vector<StagedFile> given;
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"UPLOADS.DIR", std::string(288, 'U')},
                                                          {"GAMES.DIR", std::string(144, 'G')},
                                                          {"DIRS.DAT", std::string(141, 'D')}}) {
        DosDigest d;
        d.add(bytes.data(), bytes.size());
        StagedFile f;
        f.name = name;
        f.size = static_cast<long long>(bytes.size());
        f.digest = d.value();
        given.push_back(f);
    }
    return given;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<StagedFile> given = Given();
    DosArchive archive;
    int err = 0;
    std::string why;
    if (archive.open_bytes(data, size, err)) VerifyArchive(archive, given, why);
    return 0;
}
