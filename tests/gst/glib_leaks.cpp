// Leak checking in sanitizer builds: GLib's start-up keeps blocks from
// g_malloc for the life of the process, which LeakSanitizer reports without
// a stack beyond GLib (GLib has no frame pointers). Allocations through
// GLib are not checked; the camera library's own (new, malloc) still are,
// so a camera left open shows up.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n";
}
#endif
