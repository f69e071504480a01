// The facts of a file, as the service gives them for its update folder: each
// version of a file is hashed once, by one caller at a time, and hashing stops
// when the process ends.

#include "uKX_MsgLib_Update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kx_msglib::ExamineFile;
using kx_msglib::FilesHashed;
using kx_msglib::TFileFacts;
using kx_msglib::TFileState;

const char *const KShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *const KShaAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

std::u16string U16(const std::string &aText)
{
    return std::u16string(aText.begin(), aText.end());
}

// A folder of its own, removed with the suite, with files made once that are
// old enough to be kept (their time stamps more than two seconds old).
class NatsUpdateFacts : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/kx_update_facts_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        FDir = dir;
        File("app.bin", "abc");
        // Sparse: quick to make, slow to hash.
        ASSERT_EQ(truncate(File("big.bin", "").c_str(), 64 << 20), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    static void TearDownTestSuite()
    {
        for (const std::string &path : FFiles)
            std::remove(path.c_str());
        rmdir(FDir.c_str());
    }
    void TearDown() override { kx_msglib::ResumeHashing(); }

    static std::string File(const std::string &aName, const std::string &aContent)
    {
        const std::string path = FDir + "/" + aName;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << aContent;
        FFiles.push_back(path);
        return path;
    }

    static std::string FDir;
    static std::vector<std::string> FFiles;
};

std::string NatsUpdateFacts::FDir;
std::vector<std::string> NatsUpdateFacts::FFiles;

TEST_F(NatsUpdateFacts, AFileIsHashedOncePerVersion)
{
    const std::string path = FDir + "/app.bin";
    const uint64_t before = FilesHashed();
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbc);
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbc);
    EXPECT_EQ(FilesHashed() - before, 1u) << "the second request hashed the file again";
}

TEST_F(NatsUpdateFacts, AChangeIsSeenEvenWithTheSameSizeAndTime)
{
    const std::string path = File("changed.bin", "abc");
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbc);
    // New content of the same size, its modification time set back: a change
    // within the same tick of the clock looks the same.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abd";
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbd);
}

TEST_F(NatsUpdateFacts, AFileChangedJustNowIsHashedEachTime)
{
    // Its time stamps could stay the same through one more change.
    const std::string path = File("fresh.bin", "abc");
    const uint64_t before = FilesHashed();
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbc);
    EXPECT_EQ(ExamineFile(U16(path)).Sha256, KShaAbc);
    EXPECT_EQ(FilesHashed() - before, 2u);
}

TEST_F(NatsUpdateFacts, CallersOfOneFileShareOneHash)
{
    const std::string path = FDir + "/big.bin";
    const uint64_t before = FilesHashed();
    std::vector<std::future<TFileFacts>> callers;
    for (int i = 0; i < 6; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return ExamineFile(U16(path)); }));
    std::vector<std::string> hashes;
    for (auto &caller : callers) {
        const TFileFacts facts = caller.get();
        EXPECT_EQ(facts.State, TFileState::Read) << facts.Error;
        EXPECT_EQ(facts.Size, uint64_t{64} << 20);
        hashes.push_back(facts.Sha256);
    }
    EXPECT_EQ(FilesHashed() - before, 1u) << "6 callers hashed the file more than once";
    for (const std::string &hash : hashes)
        EXPECT_EQ(hash, hashes[0]);
}

TEST_F(NatsUpdateFacts, StoppingEndsAHashAndItsWaiters)
{
    // 4 GiB: a whole hash would take many seconds.
    const std::string path = File("huge.bin", "");
    ASSERT_EQ(truncate(path.c_str(), off_t{4} << 30), 0);
    const uint64_t before = FilesHashed();
    auto first = std::async(std::launch::async, [&] { return ExamineFile(U16(path)); });
    while (FilesHashed() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = std::async(std::launch::async, [&] { return ExamineFile(U16(path)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kx_msglib::StopHashing();
    for (auto *caller : {&first, &second}) {
        const TFileFacts facts = caller->get();
        EXPECT_EQ(facts.State, TFileState::Unreadable);
        EXPECT_EQ(facts.Error, "stopped: the process is ending");
    }
    EXPECT_EQ(ExamineFile(U16(path)).State, TFileState::Unreadable) << "hashing went on after the stop";
    kx_msglib::ResumeHashing();
    EXPECT_EQ(ExamineFile(U16(FDir + "/app.bin")).Sha256, KShaAbc);
}

} // namespace
