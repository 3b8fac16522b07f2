#include "read_file.h"
#include "cp1250.h"
#include "datalog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DataLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("datalog-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / datalog::kFileName;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, file;
};

} // namespace

TEST(DataLogBlock, IsLaidOutByteForByte) {
    struct Case {
        datalog::TimeOfDay time;
        std::string send, receive, expected; // expected in UTF-8
    } cases[] = {
        {{9, 5, 7}, "", "", "ČAS ZÁPISU :09:05:07\r\nZÁPIS TEXT :\r\n\r\nČTENÍ TEXT :\r\n\r\n"},
        {{23, 59, 0}, "AT", "OK\r\n", "ČAS ZÁPISU :23:59:00\r\nZÁPIS TEXT :\r\nAT\r\nČTENÍ TEXT :\r\nOK\r\n\r\n"},
        {{0, 0, 0}, "a\r\nb", "x", "ČAS ZÁPISU :00:00:00\r\nZÁPIS TEXT :\r\na\r\nb\r\nČTENÍ TEXT :\r\nx\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(datalog::buildBlock(c.time, c.send, c.receive), cp1250::fromUtf8(c.expected));
    // The panes' bytes go in untouched, all 256 of them.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_NE(datalog::buildBlock({}, all, all).find(all + "\r\n" + cp1250::fromUtf8("ČTENÍ")), std::string::npos);
}

TEST_F(DataLog, BlocksAreAppendedAndAnExistingFileKept) {
    { std::ofstream(file, std::ios::binary) << "earlier\r\n"; }
    const auto block = datalog::buildBlock({12, 0, 1}, "A", "B");
    ASSERT_TRUE(datalog::appendBlock(file, block));
    ASSERT_TRUE(datalog::appendBlock(file, block));
    EXPECT_EQ(readFile(file), "earlier\r\n" + block + block);
}

TEST_F(DataLog, AMissingFileIsCreated) {
    ASSERT_TRUE(datalog::appendBlock(file, "x"));
    EXPECT_EQ(readFile(file), "x");
}

TEST_F(DataLog, FailuresAreReportedWithTheirNumber) {
    struct Case {
        const char *what;
        std::function<fs::path(const fs::path &dir)> make; // gives the log's path
        int error;
        const char *text;
    } cases[] = {
        {"a folder of that name",
         [](const fs::path &d) { fs::create_directory(d / "DATA.TXT"); return d / "DATA.TXT"; }, EISDIR,
         "je to složka"},
        {"a link to a full disk",
         [](const fs::path &d) { fs::create_symlink("/dev/full", d / "DATA.TXT"); return d / "DATA.TXT"; },
         ENOSPC, "na disku není místo"},
        {"a missing folder", [](const fs::path &d) { return d / "gone" / "DATA.TXT"; }, ENOENT,
         "složka neexistuje"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        const fs::path target = c.make(dir);
        const auto r = datalog::appendBlock(target, "block");
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(r.description.find(c.text), std::string::npos) << r.description;
        EXPECT_NE(r.description.find(target.string()), std::string::npos) << r.description;
    }
}

TEST_F(DataLog, AWriteCutShortLeavesNoHalfBlock) {
    // A file size limit makes the write stop part-way, as a full disk does.
    { std::ofstream(file, std::ios::binary) << "kept"; }
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = datalog::appendBlock(file, std::string(1000, 'z'));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_EQ(readFile(file), "kept");
}
