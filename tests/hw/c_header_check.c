/* Both library headers compile as C. */
#include "OVIXAPI.h"
#include "OVIX27API.h"

int ovix_c_header_check(void) { return (int)sizeof(ModuleDescriptor) + (int)sizeof(CrateConnection); }
