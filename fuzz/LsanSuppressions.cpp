// Linked into every fuzz target. Fontconfig (reached through metafile text, whichever
// target's input turns out to be a metafile) keeps its parsed configuration for the life
// of the process; that is not a leak of ours.
// x265 (HEIC encoding) likewise keeps a few blocks of its own set-up.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
