// Fuzz entry point: the configuration file. Any content switches logging on
// exactly when "logfile" lies wholly within its first 1024 bytes, and leaves a
// reader limit of at least 1.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("kalmo.ini", 0);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string_view head(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
    const bool expected = head.find("logfile") != std::string_view::npos;
    const kalmo::EngineSettings settings = kalmo::ReadConfig(path.c_str());
    kalmo::fuzz::Require(settings.logEnabled == expected, "logfile keyword in the first 1024 bytes");
    kalmo::fuzz::Require(settings.maxReaders >= 1, "a reader limit of at least 1");
    return 0;
}
