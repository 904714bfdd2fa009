/* Exit 0 when the OVIX27 module in the given slot can be opened by another
 * client (it is free), 1 when the open is refused (busy or absent). */
#include "OVIX27API.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: slot-probe SLOT\n");
        return 2;
    }
    ModuleDescriptor module;
    OVIX27_Init(&module);
    const int32_t status = OVIX27_Open(&module, 0x7F000001u, 11111, "", atoi(argv[1]));
    OVIX27_Close(&module);
    if (status != 0)
        printf("%s\n", OVIX27_GetErrorString(status));
    return status == 0 ? 0 : 1;
}
