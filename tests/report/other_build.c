/* Another build of both libraries in one file, with a SONAME of its own:
   the report must name it without any operation beyond the usual ones. */
#include "OVIX27API.h"
#include "OVIXAPI.h"

int32_t OVIX_Init(CrateConnection *conn)
{
    (void)conn;
    return 0;
}

int32_t OVIX27_Init(ModuleDescriptor *module)
{
    (void)module;
    return 0;
}

const char *OVIX27_GetErrorString(int32_t status)
{
    (void)status;
    return "";
}
