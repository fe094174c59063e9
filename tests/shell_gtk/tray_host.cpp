/*
 * Runs a private D-Bus connection on a worker thread and answers tray registrations there. The
 * constructor starts serve() and blocks until it has claimed the watcher name or failed, so the
 * outcome is known on return. Bus calls then arrive in on_call and on_get on that worker, while
 * the test's thread reads the same list through items() and wait_for_item(); mutex_ guards the
 * list and changed_ signals both readiness and new items. The destructor stops the loop, joins the
 * worker and only then frees the loop and context.
 */
#include "tray_host.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quorin::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so on_call can unpack one string without
// testing the argument types itself.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from params, so item must be a full copy before the reply below
        // gives up the invocation. For example, sender ":1.7" with "/item" becomes ":1.7/item".
        g_variant_get(params, "(&s)", &service);
        // An item names either its bus name or, on the caller's connection, its object path.
        std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
        // Answered first: whoever sees the item afterwards knows the answer is on its way.
        // An item that registers again (the indicator does when it sees the watcher
        // anew) is the same item, as a panel's watcher counts it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (static_cast<TrayHost*>(self)->add_item(item))
            g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", item.c_str()), nullptr);
    } else {
        // RegisterStatusNotifierHost: the one host is this one.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer self) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    // The explicit "as" type lets an empty list be built; without it the element type would be
    // unknown when no item has registered.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : static_cast<TrayHost*>(self)->items()) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
}

}  // namespace

TrayHost::TrayHost() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
}

TrayHost::~TrayHost() {
    // The quit is queued on the worker's context rather than called here: a direct
    // g_main_loop_quit arriving before g_main_loop_run would be lost, and the join would hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void TrayHost::serve() {
    // Must come before the object is registered: GDBus delivers its callbacks to the context that
    // is the thread default at that moment.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    if (bus_) {
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // Registered before the name is requested, so a client that reacts to the name's
        // appearance already finds the object. Calls arriving early wait in context_ until the
        // loop runs.
        registration_ = g_dbus_connection_register_object(bus_, kWatcherPath, node->interfaces[0], &vtable, this,
                                                          nullptr, &error);
        g_dbus_node_info_unref(node);
    }
    if (registration_) {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        // Stays 0 when the call fails, so owned_ ends up false. A name held by someone else
        // answers 3, which is no GError and prints nothing.
        guint32 answer = 0;
        if (r) {
            g_variant_get(r, "(u)", &answer);
            g_variant_unref(r);
        }
        owned_ = answer == 1;  // the primary owner
    }
    if (error) {
        std::fprintf(stderr, "tray host: %s\n", error->message);
        g_error_free(error);
    }
    {
        // owned_ is set before ready_ and not written afterwards, so owned() can read it without
        // the lock.
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    changed_.notify_all();
    // Without the name the loop is skipped and the worker goes straight to the clean-up.
    if (owned_) g_main_loop_run(loop_);

    // Leaving the bus gives up the name: watching items see the host go away.
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
}

std::vector<std::string> TrayHost::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

bool TrayHost::wait_for_item(int ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !items_.empty(); });
}

// Runs on the worker, from on_call. The lock is released before the notify so that a woken waiter
// can take it at once.
bool TrayHost::add_item(const std::string& item) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(items_.begin(), items_.end(), item) != items_.end()) return false;
        items_.push_back(item);
    }
    changed_.notify_all();
    return true;
}

}  // namespace quorin::test
