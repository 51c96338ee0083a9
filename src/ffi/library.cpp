// The shared library is the whole internal archive; this unit only gives the
// target a source of its own.
