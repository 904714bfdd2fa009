// Reading a file the operator picked: only a regular file is read, and
// nothing that could block (a FIFO with no writer) or redirect (a link) is
// waited on or followed.
#include "OVIX27_RegularFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a fresh folder of its own and removes it with all its contents afterwards.
class RegularFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ovix-regular-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // mkdtemp has replaced the X characters in place, so the array now holds the real name.
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

TEST_F(RegularFile, ReadsARegularFileWhole)
{
    // 14 + 40000 + 1 + 3 = 40018 bytes. A reader that took the zero byte for the end of the text
    // would lose "end".
    const std::string text = std::string("name = \"plan\"\n") + std::string(40000, 'x') + '\0' + "end";
    const std::string path = Write("plan.toml", text);
    std::string got, error;
    ASSERT_TRUE(ovix::ReadRegularFile(path, 1 << 20, &got, &error)) << error;
    EXPECT_EQ(got, text);
    // An empty file is a success, not an error. got still holds the long text here, so it must be
    // replaced as well.
    EXPECT_TRUE(ovix::ReadRegularFile(Write("empty.toml", ""), 10, &got, &error));
    EXPECT_EQ(got, "");
}

TEST_F(RegularFile, RefusesWhatIsNoRegularFile)
{
    const std::string target = Write("plan.toml", "x");
    const std::string link = dir + "/link.toml";
    // The target is a readable regular file, so the refusal can only be about the link itself.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir + "/fifo.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // says is the part of the message to look for. The last entry is one byte over its limit, 101
    // against 100.
    const struct {
        std::string path;
        std::size_t max;
        const char *says;
    } cases[] = {
        {link, 100, "is a symbolic link"},
        {fifo, 100, "is a FIFO"},  // no writer: an open without O_NONBLOCK would wait forever
        {"/dev/zero", 100, "is a device"},
        {"/dev/null", 100, "not a regular file"},
        {dir, 100, "is a folder"},
        {dir + "/missing.toml", 100, "No such file"},
        {Write("big.toml", std::string(101, 'x')), 100, "is larger than 100 bytes"},
    };
    for (const auto &c : cases) {
        // Starts filled, to show that a refusal clears the output and leaves no old text for the
        // caller to mistake for the file.
        std::string got = "left over", error;
        EXPECT_FALSE(ovix::ReadRegularFile(c.path, c.max, &got, &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_EQ(got, "");
    }
}

}  // namespace
