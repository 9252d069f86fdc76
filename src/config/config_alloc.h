/* The one allocation function of the parser: realloc, unless a test of the
 * static library has set the hook to make allocations fail. The hook is
 * not exported from the shared library. */
#ifndef CORVIDA_CONFIG_ALLOC_H
#define CORVIDA_CONFIG_ALLOC_H

#include <stdlib.h>

extern void* (*corvida_config_realloc_hook)(void* block, size_t size);

static inline void* config_realloc(void* block, size_t size)
{
    return corvida_config_realloc_hook != NULL ? corvida_config_realloc_hook(block, size) : realloc(block, size);
}

#endif /* CORVIDA_CONFIG_ALLOC_H */
