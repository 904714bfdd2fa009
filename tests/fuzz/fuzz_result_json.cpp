// A result.json as the results store imports it from a report folder: any
// bytes. What reads must write a record that reads back as itself, and
// make the other two documents without fault.
#include "OVIX27_Report.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ovix::plan::PlanRun run;
    std::string error;
    if (!ovix::report::ReadResultJson(std::string_view(reinterpret_cast<const char *>(data), size), &run, &error))
        return error.empty() ? (std::abort(), 0) : 0;  // a refusal always says why
    const std::string text = ovix::report::ResultJson(run);
    ovix::plan::PlanRun again;
    if (!ovix::report::ReadResultJson(text, &again, &error) || ovix::report::ResultJson(again) != text)
        std::abort();
    volatile std::size_t sizes = ovix::report::JUnitXml(run).size() + ovix::report::ReportHtml(run).size();
    (void)sizes;
    return 0;
}
