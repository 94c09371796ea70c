// The log writer: one timestamped line per event, appended, bounded, and only
// ever into a plain file of its own: whatever else another user puts under its
// name in the working directory is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "engine/engine.h"

namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kalmo-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Config(const std::string& content) {
        const fs::path path = dir_ / "kalmo.ini";
        std::ofstream(path) << content;
        return path.string();
    }
    std::string LogPath() const { return (dir_ / "kalmo_log.txt").string(); }
    std::string ReadLog() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    fs::path dir_;
};

TEST_F(LogTest, AppendsOneTimestampedLinePerEvent) {
    kalmo::KalmoDiscovery engine(Config("[kalmo]\nlogfile=0\n").c_str(), LogPath().c_str());
    ASSERT_TRUE(engine.LogEnabled());
    engine.Log("first %d", 1);
    engine.Log("second %s", "event");
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (first 1|second event)\n)");
    const std::string log = ReadLog();
    const size_t split = log.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(log.substr(0, split), line)) << log;
    EXPECT_TRUE(std::regex_match(log.substr(split), line)) << log;
}

TEST_F(LogTest, WithoutTheKeywordNothingIsWritten) {
    kalmo::KalmoDiscovery engine(Config("[kalmo]\nLOGFILE=1\n").c_str(), LogPath().c_str());
    EXPECT_FALSE(engine.LogEnabled());
    engine.Log("ignored");
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogTest, AnOverlongLineIsCutAndStillEndsTheLine) {
    kalmo::KalmoDiscovery engine(Config("logfile").c_str(), LogPath().c_str());
    const std::string longText(10000, 'x');
    engine.Log("%s", longText.c_str());
    engine.Log("next");
    const std::string log = ReadLog();
    EXPECT_LT(log.size(), 2100u);
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log.substr(0, 80);
    EXPECT_NE(log.find(" next\n"), std::string::npos);
}

TEST_F(LogTest, LinesWaitWhileTheLogCannotBeOpened) {
    const fs::path blocked = dir_ / "missing-dir" / "kalmo_log.txt";
    kalmo::KalmoDiscovery engine(Config("logfile").c_str(), blocked.string().c_str());
    engine.Log("pending");
    fs::create_directories(blocked.parent_path());
    engine.Log("later");
    std::ifstream in(blocked);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find(" pending\n"), std::string::npos);
    EXPECT_NE(content.str().find(" later\n"), std::string::npos);
}

// The limit comes from kalmo.ini, and a flood of newcomers to a full list
// costs one log line, with their count, not a line each.
TEST_F(LogTest, AFullReaderListLogsItsRefusalsOnceNotPerAnswer) {
    kalmo::KalmoDiscovery engine(Config("logfile\nmaxreaders=2\n").c_str(), LogPath().c_str());
    ASSERT_EQ(engine.MaxReaders(), 2u);
    _KALMO_READER_ITEM fresh{};
    for (uint32_t id = 1; id <= 1002; ++id) {
        fresh.deviceId = id;
        engine.MergeReader(nullptr, fresh);
    }
    EXPECT_EQ(engine.ReaderCount(), 2u);
    EXPECT_EQ(engine.RefusedReaderCount(), 1000u);
    const std::string log = ReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" reader list full at 2 readers: 1 new readers refused since the last report, 1 in all\n"),
              std::string::npos)
        << log;
}

// What another local user who can write the working directory may leave under
// the log's name before the library logs there.
struct HostileLog {
    const char* what;
    void (*prepare)(const fs::path& log, const fs::path& victim);
};

TEST_F(LogTest, NothingButAPlainFileOfItsOwnIsWrittenUnderTheLogsName) {
    const HostileLog cases[] = {
        {"symbolic link to another file",
         [](const fs::path& log, const fs::path& victim) {
             std::ofstream(victim) << "victim\n";
             fs::create_symlink(victim, log);
         }},
        {"dangling symbolic link, whose target would be created",
         [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); }},
        {"hard link to another file",
         [](const fs::path& log, const fs::path& victim) {
             std::ofstream(victim) << "victim\n";
             fs::create_hard_link(victim, log);
         }},
        {"directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
    };
    int index = 0;
    for (const HostileLog& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = dir_ / ("case" + std::to_string(index++));
        fs::create_directory(dir);
        const fs::path log = dir / "kalmo_log.txt";
        const fs::path victim = dir / "victim.txt";
        c.prepare(log, victim);
        const bool victimExisted = fs::exists(victim);
        {
            kalmo::KalmoDiscovery engine(Config("logfile").c_str(), log.string().c_str());
            engine.Log("not for the victim");
        }
        if (victimExisted) {
            std::ifstream in(victim, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            EXPECT_EQ(content.str(), "victim\n");
        } else {
            EXPECT_FALSE(fs::exists(victim)) << "the link's target was created";
        }
        EXPECT_TRUE(fs::is_symlink(log) || fs::is_directory(log) || fs::hard_link_count(log) == 2);
    }
}

TEST_F(LogTest, ANewLogIsReadableAndWritableByItsOwnerOnly) {
    const mode_t previous = ::umask(0);  // what the library asks for, not what the umask takes away
    {
        kalmo::KalmoDiscovery engine(Config("logfile").c_str(), LogPath().c_str());
        engine.Log("first");
    }
    ::umask(previous);
    struct stat status{};
    ASSERT_EQ(::lstat(LogPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // A log that is there already keeps its mode and gets the lines appended.
    ASSERT_EQ(::chmod(LogPath().c_str(), 0640), 0);
    {
        kalmo::KalmoDiscovery engine(Config("logfile").c_str(), LogPath().c_str());
        engine.Log("second");
    }
    ASSERT_EQ(::lstat(LogPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const std::string log = ReadLog();
    EXPECT_NE(log.find(" first\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" second\n"), std::string::npos) << log;
}

}  // namespace
