// Writing the report folder, its names, and the libraries the process runs.
#include "OVIX27_Report.h"
#include "ReportText.h"

#include "OVIX27API.h"
#include "OVIXAPI.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovix::report {

namespace {

// A name component stays well under NAME_MAX, whatever the crate sends.
constexpr std::size_t kMaxNameBytes = 64;

std::string SystemError(int code) { return std::strerror(code); }

bool WriteAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// A name for a new file beside name: ".NAME.tmp-PID-N", which
// RemoveLeftovers knows.
std::string TemporaryName(const char *name)
{
    static std::atomic<unsigned> counter{0};
    return std::string(".") + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The SONAME in the dynamic section of the object loaded at base with the
// given program headers; empty when it has none.
std::string SonameOf(ElfW(Addr) base, const ElfW(Phdr) *phdr, ElfW(Half) count)
{
    const ElfW(Dyn) *dynamic = nullptr;
    ElfW(Addr) low = ~ElfW(Addr)(0), high = 0;
    for (ElfW(Half) i = 0; i < count; ++i) {
        if (phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(base + phdr[i].p_vaddr);
        if (phdr[i].p_type == PT_LOAD) {
            low = std::min(low, base + phdr[i].p_vaddr);
            high = std::max(high, base + phdr[i].p_vaddr + phdr[i].p_memsz);
        }
    }
    if (!dynamic)
        return {};
    ElfW(Addr) strtab = 0;
    ElfW(Xword) strsz = 0;
    ElfW(Sxword) soname = -1;
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB)
            strtab = d->d_un.d_ptr;
        else if (d->d_tag == DT_STRSZ)
            strsz = d->d_un.d_val;
        else if (d->d_tag == DT_SONAME)
            soname = ElfW(Sxword)(d->d_un.d_val);
    }
    if (!strtab || soname < 0 || ElfW(Xword)(soname) >= strsz)
        return {};
    // The loader relocates the table's address in place on most machines,
    // not on all: take whichever reading lies inside the loaded object.
    if (!(strtab >= low && strtab + strsz <= high))
        strtab += base;
    if (!(strtab >= low && strtab + strsz <= high))
        return {};
    const char *text = reinterpret_cast<const char *>(strtab) + soname;
    return std::string(text, strnlen(text, strsz - ElfW(Xword)(soname)));
}

struct Lookup {
    ElfW(Addr) address;
    std::string soname;
    bool found;
    bool program;  // the object is the program itself (both libraries linked in)
};

int FindObject(struct dl_phdr_info *info, size_t, void *data)
{
    auto *lookup = static_cast<Lookup *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &p = info->dlpi_phdr[i];
        const ElfW(Addr) begin = info->dlpi_addr + p.p_vaddr;
        if (p.p_type == PT_LOAD && lookup->address >= begin && lookup->address < begin + p.p_memsz) {
            lookup->soname = SonameOf(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
            lookup->found = true;
            lookup->program = !info->dlpi_name || !*info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

plan::LoadedLibrary Library(const char *name, const void *operation)
{
    plan::LoadedLibrary library;
    library.name = name;
    Dl_info info{};
    if (::dladdr(operation, &info) == 0 || !info.dli_fname)
        return library;
    Lookup lookup{reinterpret_cast<ElfW(Addr)>(operation), {}, false, false};
    ::dl_iterate_phdr(FindObject, &lookup);
    library.soname = lookup.soname;
    // For the program itself the loader names it as it was started
    // (argv[0], perhaps relative); the kernel's link names the file.
    std::string path = lookup.program || !*info.dli_fname ? "/proc/self/exe" : info.dli_fname;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        path = resolved;
    library.path = path;
    return library;
}

constexpr const char *kDocuments[] = {"junit.xml", "report.html", "result.json"};

// Removes the temporary files that a writer killed part way left in the
// folder: ".NAME.tmp-PID-N" of a document, whose process is gone.
void RemoveLeftovers(int dirFd)
{
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR *list = ::fdopendir(listFd);
    if (!list) {
        ::close(listFd);
        return;
    }
    const long self = long(::getpid());
    std::vector<std::string> leftovers;
    while (const dirent *entry = ::readdir(list)) {
        const std::string_view name = entry->d_name;
        for (const char *document : kDocuments) {
            const std::string prefix = std::string(".") + document + ".tmp-";
            if (name.substr(0, prefix.size()) != prefix)
                continue;
            const std::string rest(name.substr(prefix.size()));
            char *end = nullptr;
            const long pid = std::strtol(rest.c_str(), &end, 10);
            if (pid > 0 && end && *end == '-' && pid != self && ::kill(pid_t(pid), 0) != 0 &&
                errno == ESRCH)
                leftovers.emplace_back(name);
        }
    }
    ::closedir(list);
    for (const std::string &name : leftovers)
        ::unlinkat(dirFd, name.c_str(), 0);
}

}  // namespace

ReportWriter::ReportWriter() = default;
ReportWriter::~ReportWriter() { Close(); }

bool ReportWriter::Open(const std::string &dir, std::string *error)
{
    Close();
    dir_ = dir;
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        *error = dir + ": cannot open the report folder: " + SystemError(errno);
        return false;
    }
    for (Document &document : documents_)
        document = Document{document.name, 0, {}, 0};
    parts_.clear();
    RemoveLeftovers(dirFd_);
    return true;
}

void ReportWriter::Close()
{
    if (dirFd_ < 0)
        return;
    RemoveSpares();
    ::close(dirFd_);
    dirFd_ = -1;
}

// Each spare that is still the file this writer left there goes.
void ReportWriter::RemoveSpares()
{
    for (Document &document : documents_) {
        if (document.spare.empty())
            continue;
        struct stat st{};
        if (::fstatat(dirFd_, document.spare.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_ino == document.spareIno)
            ::unlinkat(dirFd_, document.spare.c_str(), 0);
        document.spare.clear();
        document.spareIno = 0;
    }
}

// Replaces the document by text. Its new version goes into the spare when
// the spare is still this writer's file and has no other name, else into a
// new file; it is synced, then swapped with the document when the document
// is the file this writer put there (the version it replaces becomes the
// spare), else renamed over it. The target must be a regular file or
// absent; a symlink or a folder of that name is left alone and refused.
bool ReportWriter::Replace(Document &document, const std::string &text, std::string *error)
{
    const std::string target = dir_ + "/" + document.name;
    struct stat st{};
    const bool present = ::fstatat(dirFd_, document.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && !S_ISREG(st.st_mode)) {
        *error = target + ": exists and is not a regular file; it was left as it is";
        return false;
    }
    const bool ours = present && document.ino != 0 && st.st_ino == document.ino;

    std::string temporary;
    int fd = -1;
    if (!document.spare.empty()) {
        fd = ::openat(dirFd_, document.spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat spare{};
        if (fd >= 0 && (::fstat(fd, &spare) != 0 || !S_ISREG(spare.st_mode) || spare.st_ino != document.spareIno ||
                        spare.st_nlink != 1)) {
            // Linked elsewhere meanwhile, or not the spare at all: its bytes are not ours to change.
            if (spare.st_ino == document.spareIno)
                ::unlinkat(dirFd_, document.spare.c_str(), 0);
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0)
            temporary = document.spare;
        document.spare.clear();
        document.spareIno = 0;
    }
    const bool reused = fd >= 0;
    if (!reused) {
        // A name taken already (a writer of this process in the same folder): the next.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            temporary = TemporaryName(document.name);
            fd = ::openat(dirFd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            *error = target + ": cannot create a file in the folder: " + SystemError(errno);
            return false;
        }
    }
    bool ok = WriteAll(fd, text);
    int code = ok ? 0 : errno;
    if (ok && reused && ::ftruncate(fd, off_t(text.size())) != 0) {
        ok = false;
        code = errno;
    }
    if (ok && ::fdatasync(fd) != 0) {
        ok = false;
        code = errno;
    }
    struct stat written{};
    if (ok && ::fstat(fd, &written) != 0) {
        ok = false;
        code = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    bool swapped = false;
    if (ok && ours && exchange_) {
        if (::renameat2(dirFd_, temporary.c_str(), dirFd_, document.name, RENAME_EXCHANGE) == 0) {
            swapped = true;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            exchange_ = false;  // this filesystem cannot swap: rename from now on
        } else {
            ok = false;
            code = errno;
        }
    }
    if (ok && !swapped && ::renameat(dirFd_, temporary.c_str(), dirFd_, document.name) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlinkat(dirFd_, temporary.c_str(), 0);
        *error = target + ": cannot be written: " + SystemError(code);
        return false;
    }
    if (swapped) {
        document.spare = temporary;
        document.spareIno = document.ino;
    }
    document.ino = written.st_ino;
    return true;
}

bool ReportWriter::Write(const plan::PlanRun &run, std::string *error)
{
    bool begun = run.verdict == plan::Verdict::kIncomplete;
    for (const plan::StepResult &step : run.steps)
        begun = begun && step.verdict == plan::Verdict::kPending;
    return Write(run, !begun, error);
}

bool ReportWriter::Write(const plan::PlanRun &run, bool whole, std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    if (dirFd_ < 0 && dir_.empty()) {
        *error = "no report folder was opened";
        return false;
    }
    if (dirFd_ < 0 && !Open(dir_, error))
        return false;
    bool ok = true;
    const auto fail = [&](const std::string &failure) {
        *error = ok ? failure : *error + "; " + failure;
        ok = false;
    };
    // result.json last: whoever imports the folder finds the other two
    // files of the same state beside it.
    // Each step's parts: made again only when what they are made from
    // changed (the step's whole record, its times to the tick, the run's
    // lines each suite repeats).
    std::vector<const StepParts *> parts;
    if (whole) {
        std::string lines = run.planName + '\0' + run.planVersion + '\0' + run.planSha256 + '\0' + run.uuid +
                            '\0' + run.station + '\0';
        for (const auto &[key, value] : run.unit)
            lines += key + '\0' + value + '\0';
        parts_.resize(run.steps.size());
        for (std::size_t i = 0; i < run.steps.size(); ++i) {
            const plan::StepResult &step = run.steps[i];
            std::string json = StepJson(step);
            std::string key = json + '\0' + std::to_string(step.start.time_since_epoch().count()) + '\0' +
                              std::to_string(step.end.time_since_epoch().count()) + '\0' + lines;
            if (!parts_[i] || parts_[i]->key != key) {
                auto made = std::make_unique<StepParts>();
                made->key = std::move(key);
                made->json = std::move(json);
                made->suite = StepSuite(run, i, &made->counts);
                made->html = StepSection(i, step);
                parts_[i] = std::move(made);
            }
            parts.push_back(parts_[i].get());
        }
    }
    std::string (*const make[])(const plan::PlanRun &, const std::vector<const StepParts *> &) = {
        JUnitXml, ReportHtml, ResultJson};
    for (std::size_t k = 0; k < std::size(documents_); ++k) {
        Document &document = documents_[k];
        const bool record = k == 2;
        if (!whole && !record) {
            // Begun: another run's document goes, this run's comes with its first step.
            struct stat st{};
            if (document.ino == 0 && ::fstatat(dirFd_, document.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && ::unlinkat(dirFd_, document.name, 0) != 0)
                fail(dir_ + "/" + document.name + ": an earlier run's file cannot be removed: " +
                     SystemError(errno));
            continue;
        }
        std::string failure;
        if (!Replace(document, whole ? make[k](run, parts) : ResultJson(run), &failure))
            fail(failure);
    }
    if (run.verdict != plan::Verdict::kIncomplete)
        RemoveSpares();
    // The renames last only once the folder itself is on disk; a spare's
    // bytes are written over only after the swap that freed it lasts.
    if (::fsync(dirFd_) != 0) {
        fail(dir_ + ": cannot be synced: " + SystemError(errno));
        RemoveSpares();
    }
    return ok;
}

bool WriteReport(const plan::PlanRun &run, const std::string &dir, std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    ReportWriter writer;
    return writer.Open(dir, error) && writer.Write(run, true, error);
}

std::string SafeName(std::string_view text)
{
    std::string name;
    name.reserve(std::min(text.size(), kMaxNameBytes));
    for (const char c : text.substr(0, kMaxNameBytes)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        name += keep ? c : '_';
    }
    if (name.empty() || name == "." || name == "..")
        name = std::string(std::max<std::size_t>(name.size(), 1), '_');
    return name;
}

std::string DefaultReportFolder(const plan::PlanRun &run)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(run.start);
    std::tm local{};
    localtime_r(&t, &local);
    char time[32];
    std::strftime(time, sizeof time, "%Y%m%dT%H%M%S", &local);
    return "report-" + SafeName(run.crate) + "-" + SafeName(std::to_string(run.slot)) + "-" + SafeName(time);
}

std::vector<plan::LoadedLibrary> LoadedLibraries()
{
    return {Library("libovixapi", reinterpret_cast<const void *>(&OVIX_Init)),
            Library("libovix27api", reinterpret_cast<const void *>(&OVIX27_Init))};
}

}  // namespace ovix::report
