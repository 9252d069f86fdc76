/* Exits 0 when the log level read from the environment is argv[1]. */
#include <stdio.h>
#include <stdlib.h>

#include "corvida/log.h"

int main(int argc, char** argv)
{
    int level = Corvida_getLogLevel();
    if (argc != 2 || level != atoi(argv[1])) {
        fprintf(stderr, "level %d, expected %s\n", level, argc == 2 ? argv[1] : "?");
        return 1;
    }
    return 0;
}
