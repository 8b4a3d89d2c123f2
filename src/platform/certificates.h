// Where the system keeps the certificates that it trusts.
#pragma once

// True where they are in a store of the system that the internet client reads only when told
// to (Windows' certificate store, CURLSSLOPT_NATIVE_CA); false where it finds them itself, in
// the files of the system's CA bundle.
#ifdef _WIN32
inline constexpr bool CERTIFICATES_IN_SYSTEM_STORE = true;
#else
inline constexpr bool CERTIFICATES_IN_SYSTEM_STORE = false;
#endif
