// ovix27-cli test PLAN: runs a test plan step by step and writes its report.
#pragma once

#include "CliOptions.h"

namespace ovixcli {

// The exit status: 0 PASS, 1 FAIL, 2 the plan or the command line cannot
// be used, 3-6 an ERROR as run gives for that failure, 7 a prompt declined,
// 130/143 SIGINT/SIGTERM.
int RunTest(const Options &options);

}  // namespace ovixcli
