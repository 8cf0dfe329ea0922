#pragma once
// The user's keyring: one password item per account name, under the application's fixed service
// name. Backed by the Secret Service (libsecret); there is no fallback to a plain file, so with no
// service running, or a collection that stays locked, every call answers the keyring's own error text.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::keychain {

// The service attribute of every item (the application's reverse-domain name).
inline constexpr std::string_view kServiceName = "com.dorn.quorvan";

// The answer when the item exists but its collection is locked and could not be unlocked (a desktop
// shows the keyring's unlock prompt; without one nothing can unlock it).
inline constexpr std::string_view kLockedText = "The keyring holding the Quorvan sign-in is locked. Unlock it and try again.";

// The stored secret's bytes, none when no item is stored, or the keyring's error text.
Result<std::optional<std::string>> read_credential(std::string_view account);

// Creates the item or replaces its secret; a second write never adds a second item.
Result<void> write_credential(std::string_view account, std::string_view secret);

// Removes the item; an item that does not exist counts as removed, one that stays (locked) does not.
// Waits for the service no longer than one main-thread wait in all (sign-out runs on the main
// thread): "The keyring did not answer within 1500 ms" when it stays silent. Whether a removal asked
// before that time-out still happens later is then the service's: the item may stay or go.
Result<void> delete_credential(std::string_view account);

// How many items are stored under the service name and this account name, in every collection
// (tests check that there is exactly one). Errors are the keyring's texts.
Result<std::size_t> count_credentials(std::string_view account);

}  // namespace quorvan::platform::keychain
