// The description of an upload: its bytes are read as an archive of any
// kind the reader knows, and the FILE_ID.DIZ it finds goes through the text
// rules. Nothing is extracted and nothing is run.
#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DosDiz diz;
    dos_read_diz_bytes(data, size, diz);
    if (diz.found == DOS_DIZ_FOUND && diz.bytes.size() > DOS_DIZ_MAX_BYTES) std::abort();
    DizText text = DizFromBytes(diz.found == DOS_DIZ_FOUND ? diz.bytes
                                                           : std::string(reinterpret_cast<const char*>(data), size));
    if (text.description.size() > DIZ_DESCRIPTION_MAX || text.extended.size() >= DIZ_EXTENDED_MAX ||
        text.lines > DIZ_EXTENDED_LINES)
        std::abort();
    return 0;
}
