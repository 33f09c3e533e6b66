// A library of libcrypto's name that is not libcrypto: found first on LD_LIBRARY_PATH, it has
// none of the cipher's functions, as a stray or half-installed copy would not.
extern "C" __attribute__((visibility("default"))) int corvelle_not_libcrypto() { return 0; }
