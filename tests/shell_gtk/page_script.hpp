// Script run in the window's web view, as the window tests and the page benchmark ask the
// page what it shows: the answer arrives on the GTK loop, which the caller turns until
// `done` (and keeps turning until then even when it gives up waiting: the callback holds
// the result's address).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "core/json.hpp"

namespace quorin::page_script {

struct JsResult {
    bool done = false;
    json value;
    std::string error;
};

// Starts `body` as an async function in the page; `r` gets its JSON value or the error.
inline void start(WebKitWebView* view, const std::string& body, JsResult& r) {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer p) {
            auto* r = static_cast<JsResult*>(p);
            GError* e = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e);
            if (v) {
                char* t = jsc_value_to_json(v, 0);
                r->value = t ? json::parse(t, nullptr, false) : json();
                g_free(t);
                g_object_unref(v);
            } else {
                r->error = e ? e->message : "error";
                if (e) g_error_free(e);
            }
            r->done = true;
        },
        &r);
}

}  // namespace quorin::page_script
