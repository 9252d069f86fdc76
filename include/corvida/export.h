/* Symbol visibility of the Corvida libraries. */
#ifndef CORVIDA_EXPORT_H
#define CORVIDA_EXPORT_H

#if defined(__GNUC__)
#define CORVIDA_API __attribute__((visibility("default")))
#else
#define CORVIDA_API
#endif

#endif /* CORVIDA_EXPORT_H */
