// Reads a plan file (TOML). A plan that cannot be used is refused whole,
// before anything is opened, with the file, line and column of what is
// wrong and the program's own words for it. No Qt.
#pragma once

#include "OVIX27_Plan.h"

#include <optional>
#include <string>
#include <string_view>

namespace ovix::plan {

// Reads and checks the plan in path; its path and the SHA-256 of its bytes
// go into the plan. Nothing and *error when it cannot be used.
std::optional<Plan> ReadPlanFile(const std::string &path, PlanError *error);
// As ReadPlanFile, from text already read; file names it in refusals.
std::optional<Plan> ReadPlanText(std::string_view text, const std::string &file, PlanError *error);

// "plan.toml:12:5: the range "5V" is not one of 10V, 2V, 0.4V"; a refusal of
// the whole file has no line and column.
std::string PlanErrorText(const PlanError &error);

}  // namespace ovix::plan
