// The keychain over the Secret Service with libsecret's simple password calls. Each call connects
// (libsecret keeps one connection per process) and waits for the service's answer.
#include <cstring>
#include <string>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/keychain/keychain.hpp"

namespace quorvan::platform::keychain {
namespace {

// A generic item: no schema name is matched, only the two attributes.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.dorn.quorvan.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error, std::string_view what) {
  std::string text = error && error->message ? error->message : fmt::format("The keyring could not {}", what);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<std::optional<std::string>> read_credential(std::string_view account) {
  const std::string service(kServiceName);
  const std::string acct(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", acct.c_str(), nullptr);
  if (error) return fail(take_error(error, "read the item"));
  if (!value) {
    // Nothing readable: either nothing is stored, or the item sits in a locked collection (when no
    // prompt can be shown to unlock it). The second is not "signed out".
    auto stored = count_credentials(account);
    if (!stored) return fail(stored.error());
    if (*stored > 0) return fail(std::string(kLockedText));
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Result<void> write_credential(std::string_view account, std::string_view secret) {
  const std::string service(kServiceName);
  const std::string acct(account);
  const std::string label = fmt::format("Quorvan ({})", account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // libsecret replaces an item of the same attributes in the collection instead of adding one.
  const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                            nullptr, &error, "service", service.c_str(), "account",
                                                            acct.c_str(), nullptr);
  secret_value_unref(value);
  if (error || !stored) return fail(take_error(error, "store the item"));
  return ok();
}

Result<void> delete_credential(std::string_view account) {
  const std::string service(kServiceName);
  const std::string acct(account);
  GError* error = nullptr;
  // FALSE without an error means nothing matched: already deleted.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", acct.c_str(), nullptr);
  if (error) return fail(take_error(error, "delete the item"));
  // Items of a locked collection are left alone by the call above: that is no deletion.
  auto left = count_credentials(account);
  if (!left) return fail(left.error());
  if (*left > 0) return fail(std::string(kLockedText));
  return ok();
}

Result<std::size_t> count_credentials(std::string_view account) {
  const std::string service(kServiceName);
  const std::string acct(account);
  GError* error = nullptr;
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(),
                                             "account", acct.c_str(), nullptr);
  if (error) return fail(take_error(error, "search its items"));
  const std::size_t n = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  return n;
}

}  // namespace quorvan::platform::keychain
