// Linked into every program of the sanitizer build: dlclose leaves each library loaded until
// the process ends. LeakSanitizer looks for leaks at exit, after the toolkit has closed its
// plugins and the libraries they opened; a block that such a library still holds in a global is
// then reported as a leak of "<unknown module>", which no suppression can name. With every
// library still mapped, those blocks are reachable as they are in a running program, and a real
// leak in a library is reported with the library's name.

extern "C" int dlclose(void* handle) {
    static_cast<void>(handle);
    return 0;
}
