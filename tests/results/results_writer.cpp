// A station for the results tests, as its own process:
//   results_writer load STATION_FILE ADDRESS N RUNS: RUNS made-up runs of
//     units "N-u" through the store (two attempts a unit: the first fails
//     when u % 4 == 0, the second passes), into STATION_FILE and, when
//     ADDRESS is not "-", the PostgreSQL server there;
//   results_writer hold STATION_FILE [ADDRESS|- [SERIAL]]: begins a run (for
//     the server at ADDRESS), saves its first step, says "saved" and waits
//     to be killed;
//   results_writer begin STATION_FILE: opens the store and begins a run;
//   results_writer hostile STATION_FILE TEXT: one whole run whose serial,
//     operator, plan, station, step and check names are TEXT;
//   results_writer report DIR SERIAL: writes the report of a made-up run
//     into DIR (no store) and says its UUID; exit 77 in a build without the
//     report writer.
// Exit 0 when every call succeeded; the first error on standard error.
#include "OVIX27_Store.h"
#include "made_runs.h"
#ifdef OVIX_HAVE_REPORT
#include "OVIX27_Report.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ovix;

namespace {

int Fail(const std::string &error)
{
    std::fprintf(stderr, "results_writer: %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Fail("usage: results_writer load|hold|begin STATION_FILE ...");
    const std::string mode = argv[1];
    if (mode == "report" && argc == 4) {
#ifdef OVIX_HAVE_REPORT
        auto run = ovixtest::MakeRun(argv[3], "imported-station", ovixtest::Day(2026, 11, 30),
                                     {{{10.0, 10.2}}, {{9.95}}});
        run.reportDir = argv[2];
        std::string error;
        if (!report::WriteReport(run, run.reportDir, &error))
            return Fail(error);
        std::printf("%s\n", run.uuid.c_str());
        return 0;
#else
        return 77;
#endif
    }
    results::StoreOptions options;
    options.stationPath = argv[2];
    if (mode == "load" && argc == 6 && std::string(argv[3]) != "-")
        options.shared = argv[3];
    if (mode == "hold" && argc >= 4 && std::string(argv[3]) != "-")
        options.shared = argv[3];
    std::string error;
    auto store = results::Store::Open(options, &error);
    if (!store)
        return Fail(error);
    const auto base = ovixtest::Day(2026, 12, 1);
    if (mode == "load" && argc == 6) {
        const std::string station = std::string("load-") + argv[4];
        const int runs = std::atoi(argv[5]);
        for (int k = 0; k < runs; ++k) {
            const int unit = k / 2;
            const bool fails = k % 2 == 0 && unit % 4 == 0;
            auto run = ovixtest::MakeRun(station + "-" + std::to_string(unit), station,
                                         base + std::chrono::seconds(k * 10),
                                         {{{10.0, 10.01}}, {{fails ? 10.5 : 10.02, 10.0}}});
            if (!store->BeginRun(run, &error))
                return Fail(error);
            for (std::size_t s = 0; s < run.steps.size(); ++s)
                if (!store->SaveStep(run, s, &error))
                    return Fail(error);
            if (!store->EndRun(run, &error))
                return Fail(error);
            const std::string notice = store->TakeNotice();
            if (!notice.empty())
                std::fputs(notice.c_str(), stderr);
        }
        return 0;
    }
    if (mode == "hostile" && argc == 4) {
        const std::string text = argv[3];
        auto run = ovixtest::MakeRun(text, text, base, {{{10.0}}}, text);
        run.unit[1].second = text;
        run.steps[0].name = text;
        run.steps[0].checks[0].check = text;
        if (!store->BeginRun(run, &error) || !store->SaveStep(run, 0, &error) || !store->EndRun(run, &error))
            return Fail(error);
        std::printf("%s\n", run.uuid.c_str());
        return 0;
    }
    auto run = ovixtest::MakeRun(mode == "hold" && argc >= 5 ? argv[4] : "held-1", "this-station", base,
                                 {{{10.0}}, {{10.0}}});
    run.verdict = plan::Verdict::kIncomplete;
    if (!store->BeginRun(run, &error))
        return Fail(error);
    if (mode == "begin")
        return 0;
    if (mode != "hold")
        return Fail("unknown mode " + mode);
    if (!store->SaveStep(run, 0, &error))
        return Fail(error);
    std::printf("saved %s\n", run.uuid.c_str());
    std::fflush(stdout);
    for (;;)
        pause();
}
