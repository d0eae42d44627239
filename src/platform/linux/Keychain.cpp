// glib names a struct field "signals", which Qt defines as a keyword: glib comes first.
#include <libsecret/secret.h>

#include "platform/Keychain.h"

#include <variant>

namespace platform::Keychain {

namespace {

const SecretSchema* schema() {
  // The schema's name is stored with each item and matched in searches, so changing it or the
  // attribute names would leave existing items unfound. The struct is static so that the returned
  // pointer stays valid.
  static const SecretSchema s = {"com.quorvane.tidewick.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Owns the attribute table of one search or save and releases it at the end of the scope. The byte
// arrays must stay declared before the table, since members are initialised in that order and the
// table is built from them. Pass it by reference: a copy would release the same table twice.
struct Attributes {
  Attributes(const QString& service, const QString& account)
      : s(service.toUtf8()),
        a(account.toUtf8()),
        table(secret_attributes_build(schema(), "service", s.constData(), "account", a.constData(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
  QByteArray s, a;
  GHashTable* table;
};

// The bus's own answer when no program owns the service's name and none can be started for it.
Status failure(GError* error) {
  const bool none = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  // The error is freed here, so a caller must not touch it afterwards. A null error is allowed and
  // gives Unavailable.
  if (error) g_error_free(error);
  return none ? Status::NoService : Status::Unavailable;
}

// Returns a reference that the caller must release, or null with *failed set. On success *failed
// is left as it was.
SecretService* service(Status* failed) {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!svc) *failed = failure(error);
  else if (error) g_error_free(error);
  return svc;
}

// Every item of the service and account, locked ones included; the failure when the search failed.
std::variant<GList*, Status> find(SecretService* svc, const Attributes& attrs) {
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for every match instead of one. Unlocking is not requested, so locked
  // items arrive locked. A null list without an error means that nothing matched.
  GList* items = secret_service_search_sync(svc, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &error);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return failure(error);
  }
  return items;
}

}  // namespace

ReadResult read(const QString& serviceName, const QString& account) {
  Status failed = Status::Unavailable;
  SecretService* svc = service(&failed);
  if (!svc) return {failed, {}};
  const Attributes attrs(serviceName, account);
  auto found = find(svc, attrs);
  g_object_unref(svc);
  if (auto* s = std::get_if<Status>(&found)) return {*s, {}};
  GList* items = std::get<GList*>(found);
  if (!items) return {Status::NotFound, {}};
  // Locked is the answer if the loop skips every item. An item that fails to load changes it to
  // Unavailable, and the first readable item overrides both: locked, failing, readable gives Ok
  // with the third one's bytes, while locked and failing alone gives Unavailable.
  ReadResult result{Status::Locked, {}};
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    GError* error = nullptr;
    // The search did not ask for the secrets themselves, so each is fetched only when its turn
    // comes.
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      if (error) g_error_free(error);
      result.status = Status::Unavailable;
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The length is passed on because a secret may contain null bytes. The bytes are copied
      // before the value that owns them is released.
      result = {Status::Ok, QByteArray(bytes, qsizetype(length))};
      secret_value_unref(value);
      break;
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

Status save(const QString& serviceName, const QString& account, const QString& label, const QByteArray& data) {
  Status failed = Status::Unavailable;
  SecretService* svc = service(&failed);
  if (!svc) return failed;
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(svc);
  // The collection can be missing without an error, and failure() then answers Unavailable.
  if (!collection) return failure(error);
  if (error) g_error_free(error);
  // A locked keyring is answered before the secret is packed or sent. It may still become locked
  // before the item is created, which is why the error is tested for that again below.
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return Status::Locked;
  }
  const Attributes attrs(serviceName, account);
  SecretValue* value = secret_value_new(data.constData(), data.size(), "text/plain");
  error = nullptr;
  // With the replace flag, an item with the same attributes is overwritten, so saving twice does
  // not leave two items for one account.
  SecretItem* item = secret_item_create_sync(collection, schema(), attrs.table, label.toUtf8().constData(), value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  secret_value_unref(value);
  g_object_unref(collection);
  // Worked out before the error is freed, as the result below depends on it.
  const bool locked = error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  if (error) g_error_free(error);
  if (!item) return locked ? Status::Locked : Status::Unavailable;
  g_object_unref(item);
  return Status::Ok;
}

Status remove(const QString& serviceName, const QString& account) {
  Status failed = Status::Unavailable;
  SecretService* svc = service(&failed);
  if (!svc) return failed;
  const Attributes attrs(serviceName, account);
  auto found = find(svc, attrs);
  g_object_unref(svc);
  if (auto* s = std::get_if<Status>(&found)) return *s;
  GList* items = std::get<GList*>(found);
  if (!items) return Status::NotFound;
  // Each match is tried even after one fails, so a result other than Ok can still mean that some
  // items were deleted. The last problem wins: locked then failing gives Unavailable, failing then
  // locked gives Locked.
  Status status = Status::Ok;
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      status = Status::Locked;
      continue;
    }
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) status = Status::Unavailable;
    if (error) g_error_free(error);
  }
  g_list_free_full(items, g_object_unref);
  return status;
}

QString describe(Status s) {
  switch (s) {
    case Status::Ok: return QStringLiteral("ok");
    case Status::NotFound: return QStringLiteral("not found");
    case Status::Locked: return QStringLiteral("keyring locked");
    case Status::Unavailable: return QStringLiteral("keyring unavailable");
    case Status::NoService: return QStringLiteral("no keyring service");
  }
  // Reached only by a value outside the enum, which gives a null string.
  return {};
}

}  // namespace platform::Keychain
