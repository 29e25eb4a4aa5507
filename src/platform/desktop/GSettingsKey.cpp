/*
 * Resolves a schema and key through the default schema source and checks the key's GVariant type
 * before any GSettings object is made, so string() and boolean() only read a key of the expected
 * type. The constructor connects a change handler for this one key, with this object as its data.
 * The destructor disconnects by that data before it drops the settings reference.
 */
#include "platform/desktop/GSettingsKey.h"

// GLib's headers use "signals" as a member name.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

std::unique_ptr<GSettingsKey> GSettingsKey::open(const QString& schema, const QString& key,
                                                 const char* type)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    const QByteArray schemaId = schema.toUtf8();
    const QByteArray keyName = key.toUtf8();
    // The lookup is recursive (TRUE), so schemas from parent sources count too; null here means
    // the schema is not installed.
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schemaId.constData(), TRUE);
    if (!found)
        return nullptr;
    bool fits = false;
    if (g_settings_schema_has_key(found, keyName.constData())) {
        GSettingsSchemaKey* k = g_settings_schema_get_key(found, keyName.constData());
        fits = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE(type));
        g_settings_schema_key_unref(k);
    }
    if (!fits) {
        g_settings_schema_unref(found);
        return nullptr;
    }
    // The settings object keeps its own reference to the schema, so the lookup's reference is
    // dropped right after.
    GSettings* settings = g_settings_new_full(found, nullptr, nullptr);
    g_settings_schema_unref(found);
    return std::unique_ptr<GSettingsKey>(new GSettingsKey(settings, keyName));
}

GSettingsKey::GSettingsKey(_GSettings* settings, QByteArray key)
    : m_settings(settings), m_key(std::move(key))
{
    const QByteArray detailed = "changed::" + m_key;
    g_signal_connect(m_settings, detailed.constData(),
                     G_CALLBACK(+[](GSettings*, const char*, gpointer self) {
                         emit static_cast<GSettingsKey*>(self)->changed();
                     }),
                     this);
    // Some backends only report keys that were read after the handler was connected.
    g_variant_unref(g_settings_get_value(m_settings, m_key.constData()));
}

GSettingsKey::~GSettingsKey()
{
    // Disconnect first: the handler holds a raw pointer to this object.
    g_signal_handlers_disconnect_by_data(m_settings, this);
    g_object_unref(m_settings);
}

QString GSettingsKey::string() const
{
    // The returned copy is newly allocated and must go back through g_free.
    gchar* value = g_settings_get_string(m_settings, m_key.constData());
    const QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

bool GSettingsKey::boolean() const
{
    return g_settings_get_boolean(m_settings, m_key.constData());
}
