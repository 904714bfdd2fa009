// The plan reader on any bytes: a plan is read or refused with a position
// inside the text, never a crash, a hang or a read past the input.
#include "OVIX27_PlanReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    ovix::plan::PlanError error;
    const auto plan = ovix::plan::ReadPlanText(text, "fuzz.toml", &error);
    if (!plan) {
        if (error.message.empty() || error.line < 0 || error.column < 0)
            std::abort();
        (void)ovix::plan::PlanErrorText(error);
    } else if (plan->steps.empty() || plan->name.empty()) {
        std::abort();
    }
    return 0;
}
