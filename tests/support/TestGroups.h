// Test binaries that hold several groups of Qt tests, one run per ctest
// case: each group registers itself by name, and main runs the one named by
// its first argument with the remaining Qt Test options.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

using TestFactory = std::function<std::unique_ptr<QObject>()>;

bool RegisterTestGroup(const char *name, TestFactory factory);
// Runs the group named by argv[1]; 2 with the list of groups when there is none.
int RunTestGroup(int argc, char **argv);
