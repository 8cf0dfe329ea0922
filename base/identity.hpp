#pragma once
// The program's identity: its name, version and identifier (the folders, the socket and the keychain
// entries are named after the identifier). Every layer may read it; the configuration hands it to the
// shell.

namespace quorvan::identity {

inline constexpr const char* kProductName = "Quorvan";
inline constexpr const char* kVersion = "0.1.5";
inline constexpr const char* kIdentifier = "com.dorn.quorvan";

}  // namespace quorvan::identity
