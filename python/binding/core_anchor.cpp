// Anchor source of liborvim.so: the library's content comes from the whole
// component archives it links; this file only gives the target a source.
extern "C" int orvim_core_abi_version() { return 1; }
