// The libraries found from the objects this test program loaded: the
// project's own builds, or another build of both (see CMakeLists.txt).
#include "OVIX27_Report.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(LoadedLibraries, NamesTheLoadedFilesAndTheirSonames)
{
    const std::vector<ovix::plan::LoadedLibrary> libraries = ovix::report::LoadedLibraries();
    ASSERT_EQ(libraries.size(), 2u);
    const struct {
        const char *name;
        const char *file;
        const char *soname;
    } expected[] = {{"libovixapi", OVIX_CRATE_LIBRARY_FILE, OVIX_CRATE_LIBRARY_SONAME},
                    {"libovix27api", OVIX_MODULE_LIBRARY_FILE, OVIX_MODULE_LIBRARY_SONAME}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(libraries[i].name, expected[i].name);
        EXPECT_EQ(libraries[i].soname, expected[i].soname);
        EXPECT_EQ(std::filesystem::path(libraries[i].path), std::filesystem::canonical(expected[i].file));
    }
}
