/* Symbol visibility and exception markers shared by every public header. */
#ifndef AXO_EXPORT_H
#define AXO_EXPORT_H

#if defined(__GNUC__)
#define AXO_EXPORT __attribute__((visibility("default")))
#define AXO_WEAK __attribute__((weak))
#define AXO_NORETURN __attribute__((noreturn))
#else
#define AXO_EXPORT
#define AXO_WEAK
#define AXO_NORETURN
#endif

#ifdef __cplusplus
#define AXO_NOEXCEPT noexcept
#define AXO_BEGIN_C extern "C" {
#define AXO_END_C }
#else
#define AXO_NOEXCEPT
#define AXO_BEGIN_C
#define AXO_END_C
#endif

#endif
