// What the first 1024 bytes of kalmo.ini switch on: the log, and the limit of
// the reader list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config.h"

namespace {

using kalmo::kConfigBytesExamined;
using kalmo::kDefaultMaxReaders;
using kalmo::ParseConfig;

struct Case {
    const char* name;
    std::string bytes;
    bool log;
    uint32_t maxReaders;
};

std::string Padded(size_t before, const std::string& tail) { return std::string(before, '#') + tail; }

TEST(ConfigTest, LogKeywordAnywhereAndMaxReadersOnALineOfItsOwn) {
    const std::vector<Case> cases{
        {"empty", "", false, kDefaultMaxReaders},
        {"keyword in a value", "logfile=0\n", true, kDefaultMaxReaders},
        {"keyword in a comment", "; no logfile here\n", true, kDefaultMaxReaders},
        {"keyword in upper case", "LOGFILE\n", false, kDefaultMaxReaders},
        {"keyword cut at byte 1024", Padded(kConfigBytesExamined - 3, "logfile"), false, kDefaultMaxReaders},
        {"keyword ending at byte 1024", Padded(kConfigBytesExamined - 7, "logfile"), true, kDefaultMaxReaders},
        {"limit", "maxreaders=1000\n", false, 1000},
        {"limit without a line end", "maxreaders=1000", false, 1000},
        {"limit among other lines", "[kalmo]\r\nlogfile\r\n  maxreaders = 20000  \r\nother=1\r\n", true, 20000},
        {"tab separated", "\tmaxreaders\t=\t7\n", false, 7},
        {"last line counts", "maxreaders=5\nmaxreaders=6\n", false, 6},
        {"a bad line does not undo a good one", "maxreaders=5\nmaxreaders=x\n", false, 5},
        {"largest", "maxreaders=4294967295\n", false, 4294967295u},
        {"too large", "maxreaders=4294967296\n", false, kDefaultMaxReaders},
        {"zero", "maxreaders=0\n", false, kDefaultMaxReaders},
        {"negative", "maxreaders=-5\n", false, kDefaultMaxReaders},
        {"no number", "maxreaders=\n", false, kDefaultMaxReaders},
        {"trailing text", "maxreaders=100 readers\n", false, kDefaultMaxReaders},
        {"comment after it", "maxreaders=100 ; tested\n", false, kDefaultMaxReaders},
        {"hexadecimal", "maxreaders=0x100\n", false, kDefaultMaxReaders},
        {"upper case key", "MaxReaders=100\n", false, kDefaultMaxReaders},
        {"key inside a word", "nomaxreaders=100\n", false, kDefaultMaxReaders},
        {"longer key", "maxreadersx=100\n", false, kDefaultMaxReaders},
        {"no equals sign", "maxreaders 100\n", false, kDefaultMaxReaders},
        {"line ends with CR only", "maxreaders=9\rlogfile", true, 9},
        {"NUL bytes around it", std::string("a\0b\nmaxreaders=8\n\0", 18), false, 8},
        {"line ending at byte 1024", Padded(kConfigBytesExamined - 15, "\nmaxreaders=12\n"), false, 12},
        {"number cut at byte 1024", Padded(kConfigBytesExamined - 14, "\nmaxreaders=12") + "34\n", false,
         kDefaultMaxReaders},
        {"line past byte 1024", Padded(kConfigBytesExamined, "\nmaxreaders=12\n"), false, kDefaultMaxReaders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kalmo::EngineSettings settings = ParseConfig(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(settings.logEnabled, c.log);
        EXPECT_EQ(settings.maxReaders, c.maxReaders);
    }
    EXPECT_EQ(ParseConfig(nullptr, 10).maxReaders, kDefaultMaxReaders);
}

}  // namespace
