// Writes the report of every sample run into OUTDIR/<sample>/, for the
// Python readers and the browser to check. The "pass" sample names the
// libraries this program actually loaded.
#include "OVIX27_Report.h"
#include "SampleRuns.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: report_samples OUTDIR\n");
        return 2;
    }
    for (ovixtest::SampleRun &sample : ovixtest::SampleRuns()) {
        if (sample.name == "pass")
            sample.run.libraries = ovix::report::LoadedLibraries();
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / sample.name;
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        std::string failure;
        if (error || !ovix::report::WriteReport(sample.run, dir.string(), &failure)) {
            std::fprintf(stderr, "%s: %s\n", dir.c_str(), error ? error.message().c_str() : failure.c_str());
            return 1;
        }
    }
    return 0;
}
