// The bounds a 7z header is held to before libarchive reads it (archive.cpp),
// shared by the readers of the layer. Only src/dos/ includes this header.
#ifndef DVX_DOS_BOUNDS7Z_H
#define DVX_DOS_BOUNDS7Z_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum Bounded7z { SEVENZIP_OK, SEVENZIP_TOO_BIG, SEVENZIP_CUT };

// `get(offset, size, bytes)` reads that much of the archive, from its 7z
// signature on. Anything but a 7z archive there is SEVENZIP_OK.
Bounded7z bounded_7z(const std::function<bool(std::uint64_t, std::size_t, std::string&)>& get);

#endif
