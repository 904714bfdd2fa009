// The files a recording opens: which paths are refused, that a refusal or a
// failed open changes nothing on disk, that two names for one file are
// caught; the server's texts escaped in every file; syncs per block.
#include "OVIX27_OutputFile.h"
#include "OVIX27_Recorder.h"
#include "OVIX27_SafeText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Dir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/ovix-files-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

ovix::RunSettings OneChannelRun(const std::string &crate = "OVX-0001")
{
    ovix::RunSettings s;
    s.crate = crate;
    s.slot = 3;
    s.channelCount = 1;
    s.start = std::chrono::system_clock::now();
    return s;
}

// One block of one channel: 4 frames in 40 words.
void AppendBlock(ovix::Recorder &recorder, int64_t index)
{
    static const double values[] = {1.5, 1.25, 1.0, 0.75};
    ovix::BlockValues v{values, 4, 1, nullptr, 0};
    ovix::BlockStats stats;
    stats.index = index;
    stats.arrival = std::chrono::system_clock::now();
    stats.wordsReceived = 40;
    ovix::ComputeBlockStats(v, OneChannelRun(), &stats);
    recorder.Append(stats, v);
}

mode_t Type(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

}  // namespace

// Paths that are not a regular file are refused before anything is opened
// or changed; the text names the path and what it is.
TEST(RecorderFiles, RefusedPathsChangeNothing)
{
    const std::string target = Dir() + "/target.csv";
    Write(target, "kept\n");
    const std::string link = Dir() + "/link.csv";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = Dir() + "/fifo.csv";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = Dir() + "/socket.csv";
    ::unlink(socketPath.c_str());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    struct Case {
        std::string path, says;
        mode_t type;
    };
    const std::vector<Case> cases = {
        {Dir(), "is a folder", S_IFDIR},
        {fifo, "is a FIFO", S_IFIFO},
        {"/dev/full", "is a device", S_IFCHR},
        {socketPath, "is a socket", S_IFSOCK},
        {link, "is a symbolic link", S_IFLNK},
    };
    for (const Case &c : cases) {
        for (bool asRaw : {false, true}) {
            const std::string main = Dir() + "/main-" + std::to_string(asRaw) + ".csv";
            ::unlink(main.c_str());
            ovix::Recorder recorder;
            std::string error;
            ovix::Recorder::OpenProblem problem{};
            ovix::Recorder::Files files;
            files.main.path = asRaw ? main : c.path;
            files.raw.path = asRaw ? c.path : std::string();
            EXPECT_FALSE(recorder.OpenFiles(files, "1.0.0", &error, &problem)) << c.path;
            EXPECT_EQ(problem, ovix::Recorder::OpenProblem::kFile);
            EXPECT_NE(error.find(c.path), std::string::npos) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(Type(c.path), c.type) << c.path;
            EXPECT_FALSE(recorder.IsOpen());
            // The main file this attempt created is gone again.
            EXPECT_EQ(Type(main), mode_t(0)) << c.path;
            // What the check says, before any open.
            const ovix::PathCheck check = ovix::CheckPath(c.path);
            EXPECT_EQ(check.kind, ovix::PathCheck::kRefused) << c.path;
            EXPECT_NE(check.problem.find(c.says), std::string::npos) << check.problem;
        }
    }
    EXPECT_EQ(Read(target), "kept\n");
    ::close(sock);

    // The null device is the one exception: written, kept nowhere.
    ovix::Recorder recorder;
    std::string error;
    EXPECT_TRUE(recorder.Open("/dev/null", OneChannelRun(), "1.0.0", &error)) << error;
    recorder.Close("stopped");
    EXPECT_EQ(recorder.Error(), "");
}

// What the operator was asked about must still be there when the file is
// opened: a path that appeared, became a link or another file since is
// left alone.
TEST(RecorderFiles, ThePathMustStillBeWhatWasAsked)
{
    const std::string path = Dir() + "/asked.csv";
    const std::string other = Dir() + "/other.csv";
    Write(other, "someone else's\n");
    struct Case {
        const char *name;
        bool existedWhenAsked;
        int change;  // 0 none, 1 a file appears, 2 a symbolic link, 3 another file
        bool opens;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"absent, still absent", false, 0, true, ""},
        {"existing, unchanged", true, 0, true, ""},
        {"absent, then a file appears", false, 1, false, "appeared after it was chosen"},
        {"absent, then a link is planted", false, 2, false, "appeared after it was chosen"},
        {"existing, then replaced by a link", true, 2, false, "symbolic link"},
        {"existing, then replaced by another file", true, 3, false, "replaced by another file"},
    };
    for (const Case &c : cases) {
        ::unlink(path.c_str());
        if (c.existedWhenAsked)
            Write(path, "the operator's old recording\n");
        const ovix::PathCheck asked = ovix::CheckPath(path);
        ASSERT_EQ(asked.kind, c.existedWhenAsked ? ovix::PathCheck::kRegular : ovix::PathCheck::kAbsent) << c.name;
        if (c.change == 1)
            Write(path, "appeared\n");
        if (c.change == 3) {
            // Made while the old one still exists, so it has another inode.
            Write(path + ".new", "another file\n");
            ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        }
        if (c.change == 2)
            ::unlink(path.c_str());
        if (c.change == 2) {
            ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
        }
        const std::string before = Read(path);

        ovix::Recorder recorder;
        ovix::Recorder::Files files;
        files.main.path = path;
        files.main.expected = asked;
        std::string error;
        EXPECT_EQ(recorder.OpenFiles(files, "1.0.0", &error), c.opens) << c.name << ": " << error;
        if (c.opens) {
            recorder.BeginRun(OneChannelRun());
            AppendBlock(recorder, 0);
            recorder.Close("stopped");
            EXPECT_EQ(Read(path).rfind("# OVIX27 Test recording\n", 0), 0u) << c.name;  // replaced as agreed
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(Read(path), before) << c.name;
        }
        EXPECT_EQ(Read(other), "someone else's\n") << c.name;
    }
}

// When the raw file cannot be opened, the recording is not touched: an
// existing one keeps its content, a new one is removed again. Two names of
// one file (a hard link) are refused and both stay as they were.
TEST(RecorderFiles, NoFileIsTouchedUnlessAllOpen)
{
    const std::string main = Dir() + "/keep.csv";
    const std::string missing = Dir() + "/no-such-folder/raw.csv";
    for (bool existed : {true, false}) {
        ::unlink(main.c_str());
        if (existed)
            Write(main, "an earlier recording\n");
        ovix::Recorder recorder;
        std::string error;
        EXPECT_FALSE(recorder.Open(main, OneChannelRun(), "1.0.0", &error, ovix::Recorder::Format::kCsv, missing));
        EXPECT_NE(error.find(missing), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
        if (existed) {
            EXPECT_EQ(Read(main), "an earlier recording\n");
        } else {
            EXPECT_EQ(Type(main), mode_t(0));
        }
    }

    const std::string linked = Dir() + "/linked.csv";
    ::unlink(linked.c_str());
    Write(main, "an earlier recording\n");
    ASSERT_EQ(::link(main.c_str(), linked.c_str()), 0);
    for (const auto &[a, b] : {std::pair(main, linked), std::pair(main, Dir() + "/./keep.csv")}) {
        ovix::Recorder recorder;
        std::string error;
        ovix::Recorder::OpenProblem problem{};
        ovix::Recorder::Files files;
        files.main.path = a;
        files.raw.path = b;
        EXPECT_FALSE(recorder.OpenFiles(files, "1.0.0", &error, &problem));
        EXPECT_EQ(problem, ovix::Recorder::OpenProblem::kSameFile);
        EXPECT_NE(error.find("are the same file"), std::string::npos) << error;
        EXPECT_EQ(Read(main), "an earlier recording\n");
    }
    // Standard output redirected into the raw file is one file too.
    const int fd = ::open(main.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ovix::Recorder recorder;
    std::string error;
    EXPECT_FALSE(recorder.OpenDescriptor(fd, "standard output", OneChannelRun(), "1.0.0", &error, ovix::Recorder::Format::kCsv,
                                         linked));
    ::close(fd);
    EXPECT_EQ(Read(main), "an earlier recording\n");
}

TEST(SafeText, EscapedAndJsonTexts)
{
    struct Case {
        std::string in, escaped, json;
    };
    const std::vector<Case> cases = {
        {"OVX-0001", "OVX-0001", "\"OVX-0001\""},
        {"A\nB,C", "A\\nB,C", "\"A\\nB,C\""},
        {"q\"uote\t", "q\"uote\\t", "\"q\\\"uote\\t\""},
        {std::string("nul\0x\x01\x7f", 7), "nul\\x00x\\x01\\x7f", "\"nul\\u0000x\\u0001\\u007f\""},
        {"\xff\xfe\xc3", "\\xff\\xfe\\xc3", "\"\\\\xff\\\\xfe\\\\xc3\""},
        {"back\\slash", "back\\\\slash", "\"back\\\\\\\\slash\""},
        {"\\xff", "\\\\xff", "\"\\\\\\\\xff\""},  // stays apart from the byte 0xff
        {"\u03A9 \xc3\xa9", "\u03A9 \xc3\xa9", "\"\u03A9 \xc3\xa9\""},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\\\xed\\\\xa0\\\\x80\""},  // a surrogate is not UTF-8
        {"\xc0\xaf", "\\xc0\\xaf", "\"\\\\xc0\\\\xaf\""},                  // nor an overlong form
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ovix::EscapedText(c.in), c.escaped);
        std::string json;
        ovix::AppendJsonString(json, c.in);
        EXPECT_EQ(json, c.json);
    }
}

// Serials and texts from a hostile server: every file still reads back
// with Python's csv and json modules, one header line each, and two
// different serials stay different.
TEST(SafeText, RecordingsStayValidWhateverTheServerSends)
{
    const std::vector<std::string> serials = {"A\nB,C", "q\"t,\r", std::string("c\x01\x1b[2J\0", 7), "\xff\xfe\xc3",
                                              "\\xff"};
    for (const auto format : {ovix::Recorder::Format::kCsv, ovix::Recorder::Format::kJsonLines}) {
        const bool csv = format == ovix::Recorder::Format::kCsv;
        const std::string path = Dir() + (csv ? "/hostile.csv" : "/hostile.jsonl");
        ovix::Recorder recorder;
        std::string error;
        ASSERT_TRUE(recorder.Open(path, OneChannelRun(serials[0]), "1.0.0", &error, format)) << error;
        for (std::size_t i = 0; i < serials.size(); ++i) {
            if (i > 0)
                recorder.BeginRun(OneChannelRun(serials[i]));
            AppendBlock(recorder, 0);
            recorder.EndRun("failed: " + serials[i]);
        }
        recorder.Close("stopped");
        // The reader prints each run's crate and outcome as it decoded them.
        const std::string script =
            csv ? "import csv,sys\n"
                  "t=open(sys.argv[1],encoding='utf-8',newline='').read()\n"
                  "body=[l for l in t.splitlines(True) if not l.startswith('#')]\n"
                  "rows=list(csv.reader(body,strict=True))\n"
                  "assert all(r[0]=='time' or len(r)==len(rows[0]) for r in rows), rows\n"
                  "assert sum(r[0]=='time' for r in rows)==len(rows)//2, rows\n"
                  "for l in t.splitlines():\n"
                  "  if l.startswith('# crate: '): print(repr(l[9:]))\n"
                  "  if l.startswith('# end '): print(repr(l.split(': ',1)[1]))\n"
                : "import json,sys\n"
                  "for l in open(sys.argv[1],encoding='utf-8'):\n"
                  "  o=json.loads(l)\n"
                  "  if o['type']=='settings': print(repr(o['crate']))\n"
                  "  if o['type']=='end': print(repr(o['outcome']))\n";
        Write(path + ".py", script);
        const std::string command = "python3 '" + path + ".py' '" + path + "' > '" + path + ".out'";
        ASSERT_EQ(std::system(command.c_str()), 0) << Read(path);
        std::istringstream lines(Read(path + ".out"));
        std::vector<std::string> decoded;
        for (std::string line; std::getline(lines, line);)
            decoded.push_back(line);
        ASSERT_EQ(decoded.size(), 2 * serials.size()) << Read(path + ".out");
        for (std::size_t i = 0; i < decoded.size(); i += 2)
            for (std::size_t j = i + 2; j < decoded.size(); j += 2)
                EXPECT_NE(decoded[i], decoded[j]) << "serials " << i / 2 << " and " << j / 2 << " read the same";
    }
}

// A regular file is synced after the blocks, at most once a second; the
// null device and pipes are not synced at all.
TEST(RecorderFiles, SyncedPerBlockAtMostOnceASecond)
{
    const std::string path = Dir() + "/synced.csv";
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, OneChannelRun(), "1.0.0", &error)) << error;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        AppendBlock(recorder, i);
    recorder.Close("stopped");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const auto syncs = recorder.Syncs();
    EXPECT_GE(syncs.count, 1);  // the last block is on the disk at Close
    EXPECT_LE(double(syncs.count), 2 + seconds);
    EXPECT_EQ(recorder.Error(), "");

    ovix::Recorder nowhere;
    ASSERT_TRUE(nowhere.Open("/dev/null", OneChannelRun(), "1.0.0", &error)) << error;
    AppendBlock(nowhere, 0);
    nowhere.Close("stopped");
    EXPECT_EQ(nowhere.Syncs().count, 0);
    EXPECT_EQ(nowhere.Error(), "");  // no EINVAL from a sync it does not need
}
