// LeakSanitizer suppressions for test programs that use fontconfig (through cairo's PDF surface), libgsf or
// libsecret: fontconfig and GIO's D-Bus connection keep process-lifetime caches and types, and libgsf leaks a few
// bytes of GLib memory when a compound-file entry cannot be opened. Add this file to a test executable's sources; it
// does nothing in builds without the sanitizer.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libsecret-1.so\n";
}
