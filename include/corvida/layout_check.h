/* Static layout assertion usable from C99 and C++. */
#ifndef CORVIDA_LAYOUT_CHECK_H
#define CORVIDA_LAYOUT_CHECK_H

#ifdef __cplusplus
#define CORVIDA_LAYOUT_CHECK(cond, name) static_assert(cond, #name)
#else
#define CORVIDA_LAYOUT_CHECK(cond, name) typedef char corvida_layout_##name[(cond) ? 1 : -1]
#endif

#endif /* CORVIDA_LAYOUT_CHECK_H */
