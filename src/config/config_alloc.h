/* The one allocation function of the parser. Test builds route it through a
 * hook so that failed allocations can be provoked. */
#ifndef CORVIDA_CONFIG_ALLOC_H
#define CORVIDA_CONFIG_ALLOC_H

#include <stdlib.h>

#ifdef CORVIDA_CONFIG_FAULT_INJECTION
void* config_test_realloc(void* block, size_t size);
#define config_realloc config_test_realloc
#else
#define config_realloc realloc
#endif

#endif /* CORVIDA_CONFIG_ALLOC_H */
