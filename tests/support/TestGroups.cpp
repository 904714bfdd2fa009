/*
 * Keeps a map from group name to test factory and runs the group named on the command line.
 */
#include "TestGroups.h"

#include <QTest>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, TestFactory> &Registry()
{
    // Created on first use, because groups register from static initializers of other files, whose
    // order is not fixed.
    static std::map<std::string, TestFactory> registry;
    return registry;
}

}  // namespace

bool RegisterTestGroup(const char *name, TestFactory factory)
{
    Registry()[name] = std::move(factory);
    return true;
}

int RunTestGroup(int argc, char **argv)
{
    if (argc < 2 || !Registry().count(argv[1])) {
        std::fprintf(stderr, "usage: %s GROUP [Qt Test options]; groups:", argv[0]);
        for (const auto &entry : Registry())
            std::fprintf(stderr, " %s", entry.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::unique_ptr<QObject> test = Registry()[argv[1]]();
    std::vector<char *> args{argv[0]};
    // Leaves out argv[1], which Qt Test would take for the name of a test function.
    args.insert(args.end(), argv + 2, argv + argc);
    return QTest::qExec(test.get(), int(args.size()), args.data());
}
