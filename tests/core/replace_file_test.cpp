// A small file in a folder replaced whole through a temporary file and a
// rename: what is there before decides, and nothing is written through a
// link or into what is not a regular file.
#include "OVIX27_OutputFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test works in a new folder, so Names() lists exactly what the test and the replacement left
// there.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ovix-replace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sorted, because directory_iterator returns entries in no particular order. Hidden names are
    // included, so a leftover temporary file shows up.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

TEST_F(ReplaceFile, WritesANewFileOrReplacesTheOldOneWhole)
{
    std::string error;
    ASSERT_TRUE(ovix::ReplaceFileInFolder(dir, "note.txt", "first\n", &error)) << error;
    EXPECT_EQ(Read(dir + "/note.txt"), "first\n");
    // Opened before the second replacement and read after it. The rename gives the name to a new
    // file, while this stream keeps the old one; writing into the file in place would let it see
    // "second, longer".
    std::ifstream reader(dir + "/note.txt");  // a reader of the old file keeps it
    ASSERT_TRUE(ovix::ReplaceFileInFolder(dir, "note.txt", "second, longer\n", &error)) << error;
    EXPECT_EQ(Read(dir + "/note.txt"), "second, longer\n");
    std::string old;
    std::getline(reader, old);
    EXPECT_EQ(old, "first");
    EXPECT_EQ(Names(), std::vector<std::string>{"note.txt"});  // no temporary file left
}

TEST_F(ReplaceFile, RemovesOnlyTheLeftoversOfAProcessThatIsGone)
{
    // Yields a process number that is no longer in use: the child exits at once, and waitpid
    // collects it, since an ended child keeps its number until then.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = ".note.txt.tmp-" + std::to_string(gone) + "-0";
    // The parent process started this test and is still running, so its temporary file may be in
    // use and has to stay.
    const std::string alive = ".note.txt.tmp-" + std::to_string(::getppid()) + "-0";
    // The process is gone here too, but the file belongs to another target name, so replacing
    // note.txt must not remove it.
    const std::string other = ".other.txt.tmp-" + std::to_string(gone) + "-0";
    for (const std::string &name : {dead, alive, other})
        std::ofstream(dir + "/" + name) << "half";
    std::string error;
    ASSERT_TRUE(ovix::ReplaceFileInFolder(dir, "note.txt", "whole\n", &error)) << error;
    std::vector<std::string> expected{alive, other, "note.txt"};
    // The names contain process numbers, so their order varies from run to run; Names() is sorted
    // in the same way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
}

TEST_F(ReplaceFile, LeavesWhatIsNotARegularFileAndRefusesNamesThatAreNotOne)
{
    const std::string outside = dir + "/outside.txt";
    std::ofstream(outside) << "untouched";
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.txt").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/folder.txt").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo.txt").c_str(), 0600), 0);
    // Two kinds of refusal: names that exist but are not regular files, and names that would lead
    // out of the folder or name no file at all.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"link.txt", "is a symbolic link"}, {"folder.txt", "is a folder"}, {"fifo.txt", "is a FIFO"},
        {"../escape.txt", "is not a file name"}, {"", "is not a file name"}, {"..", "is not a file name"}};
    for (const auto &[name, says] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(ovix::ReplaceFileInFolder(dir, name, "text", &error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
    EXPECT_EQ(Read(outside), "untouched");
    // If "../escape.txt" had been accepted, the file would be in the parent folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path() / "escape.txt"));
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and could not tell whether the link is
    // still there.
    ASSERT_EQ(::lstat((dir + "/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string error;
    // Here the folder itself is missing, so the message is about the folder and not about the file
    // name.
    EXPECT_FALSE(ovix::ReplaceFileInFolder(dir + "/gone", "note.txt", "text", &error));
    EXPECT_NE(error.find("Cannot open the folder"), std::string::npos) << error;
}

}  // namespace
