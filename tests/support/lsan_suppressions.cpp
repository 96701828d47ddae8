// LeakSanitizer suppressions for test programs that use fontconfig (through cairo's PDF surface) or libgsf: both
// keep process-lifetime caches, and libgsf leaks a few bytes of GLib memory when a compound-file entry cannot be
// opened. Add this file to a test executable's sources; it does nothing in builds without the sanitizer.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n";
}
