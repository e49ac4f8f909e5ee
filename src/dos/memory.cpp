// The memory figures of the statistics: what the system could still give
// and what the heap holds free, in kilobytes.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "dos/dos.h"
#include "dos/syscall.h"

// MemAvailable counts the caches the kernel would give back, which is what
// "free" means to a sysop; older kernels lack it, and sysinfo answers then.
static long meminfo_available_kb() {
    int fd = dos_retry([] { return dos_sys.open("/proc/meminfo", O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0)
        return -1;
    char text[8192];
    std::size_t got = 0;
    for (;;) {
        ssize_t r = dos_retry([&] { return dos_sys.read(fd, text + got, sizeof text - 1 - got); });
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
        if (got == sizeof text - 1)
            break;
    }
    dos_sys.close(fd);
    text[got] = '\0';
    const char* line = std::strstr(text, "MemAvailable:");
    if (!line)
        return -1;
    return std::strtol(line + std::strlen("MemAvailable:"), nullptr, 10);
}

// Each area's buffers (pieces of the list, the rewritten entries, copies)
// are freed and made again for the next: the heap keeps what is freed, so
// the same pages serve every area instead of being given back and faulted
// in again. The run's peak is what it holds at once, as before.
void dos_heap_init() {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

long dos_free_far_kb() {
    long kb = meminfo_available_kb();
    if (kb >= 0)
        return kb;
    struct sysinfo info;
    if (dos_sys.sysinfo(&info) != 0)
        return 0;
    return static_cast<long>(static_cast<unsigned long long>(info.freeram) *
                             info.mem_unit / 1024);
}

long dos_free_near_kb() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.fordblks / 1024);
}
