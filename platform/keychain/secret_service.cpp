// The keychain over the Secret Service: reads, writes and counts with libsecret's simple password
// calls (each connects, libsecret keeps one connection per process, and waits for the service's
// answer); the removal over the bus itself, with a time limit.
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/keychain/keychain.hpp"
#include "platform/system/thread_group.hpp"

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

// The removal is asked of the service over the bus directly, each call with a time limit of what is
// left of one main-thread wait: sign-out runs on the main thread, and a service that accepts calls
// but never answers must not hold the windows for the bus's default 25 s per call.
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

struct ServiceCall {
  GDBusConnection* bus = nullptr;
  std::chrono::steady_clock::time_point deadline;

  std::string silent_text() const {
    return fmt::format("The keyring did not answer within {} ms", system::kMainThreadWait.count());
  }

  // The reply, or the error text (the time-out's own text when the service stayed silent).
  Result<GVariant*> call(const char* path, const char* interface, const char* method, GVariant* args,
                         const char* reply_type) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return fail(silent_text());
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kBusName, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(left.count()), nullptr, &error);
    if (reply) return reply;
    const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (silent) {
      g_error_free(error);
      return fail(silent_text());
    }
    return fail(take_error(error, "delete the item"));
  }

  // The items of this service and account: (unlocked, locked) object paths.
  Result<std::pair<std::vector<std::string>, std::vector<std::string>>> search(const std::string& account) const {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(kServiceName).c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    auto reply = call(kServicePath, "org.freedesktop.Secret.Service", "SearchItems",
                      g_variant_new("(a{ss})", &attributes), "(aoao)");
    if (!reply) return fail(reply.error());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(*reply, "(aoao)", &unlocked, &locked);
    const gchar* item = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &item)) out.first.emplace_back(item);
    while (g_variant_iter_next(locked, "&o", &item)) out.second.emplace_back(item);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(*reply);
    return out;
  }
};

}  // namespace

Result<void> delete_credential(std::string_view account) {
  const std::string acct(account);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_error(error, "be reached on the session bus"));
  const ServiceCall service{bus, std::chrono::steady_clock::now() + system::kMainThreadWait};
  const auto finish = [bus](Result<void> r) {
    g_object_unref(bus);
    return r;
  };
  auto found = service.search(acct);
  if (!found) return finish(fail(found.error()));
  for (const std::string& item : found->first) {
    auto reply = service.call(item.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)");
    if (!reply) return finish(fail(reply.error()));
    g_variant_unref(*reply);
  }
  // Items of a locked collection stay (as do any whose removal waits for a prompt): no deletion.
  if (!found->second.empty()) return finish(fail(std::string(kLockedText)));
  if (!found->first.empty()) {
    auto left = service.search(acct);
    if (!left) return finish(fail(left.error()));
    if (!left->first.empty() || !left->second.empty()) return finish(fail(std::string(kLockedText)));
  }
  return finish(ok());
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
