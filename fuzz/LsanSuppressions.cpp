// Linked into every fuzz target. Fontconfig (reached through metafile text, whichever
// target's input turns out to be a metafile) keeps its parsed configuration for the life
// of the process; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
