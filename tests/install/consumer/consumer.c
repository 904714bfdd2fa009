/* A program of someone else's that builds against the installed libraries:
 * initialises a connection and a module record, prints the module library's
 * text for a code, and, given "crates", lists the crates the crate server
 * on 127.0.0.1:11111 knows. Exit 0 on success, 1 on a library error. */
#include <OVIX27API.h>
#include <OVIXAPI.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    static ModuleDescriptor module;
    CrateConnection conn;
    int32_t rc = OVIX_Init(&conn);
    if (rc != 0) {
        printf("OVIX_Init: %d\n", (int)rc);
        return 1;
    }
    rc = OVIX27_Init(&module);
    if (rc != 0) {
        printf("OVIX27_Init: %d\n", (int)rc);
        return 1;
    }
    const char *text = OVIX27_GetErrorString(-2002);
    printf("-2002: %s\n", text ? text : "(null)");
    if (argc < 2 || strcmp(argv[1], "crates") != 0)
        return 0;

    rc = OVIX_Open(&conn);
    if (rc != 0) {
        printf("OVIX_Open: %d %s\n", (int)rc, OVIX27_GetErrorString(rc));
        return 1;
    }
    uint8_t crates[OVIX_CRATE_LIST_SIZE];
    rc = OVIX_GetCrates(&conn, crates);
    if (rc != 0) {
        printf("OVIX_GetCrates: %d %s\n", (int)rc, OVIX27_GetErrorString(rc));
        OVIX_Close(&conn);
        return 1;
    }
    for (int i = 0; i < OVIX_CRATE_COUNT; ++i) {
        const char *entry = (const char *)crates + i * OVIX_CRATE_ENTRY_SIZE;
        if (entry[0] != ' ')
            printf("crate: %.*s\n", OVIX_CRATE_ENTRY_SIZE, entry);
    }
    OVIX_Close(&conn);
    return 0;
}
