/*
 * Loads a small page into a real WebKitGTK view and checks what ToolsBridgePolicy::pageValue makes
 * of the JavaScript values its script posts. A signal handler on the main loop converts each value
 * and appends the result to a local record, while the test pumps the loop until three are in.
 * Results are matched to posts by index, so the order of the posts in the script fixes the
 * expectations.
 */
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include "support/MainLoopPump.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <optional>
#include <vector>

namespace pellomar {
namespace {

// Messages posted by a real page reach the conversion as the web view hands them over: a string with a lone
// surrogate is refused whole, the rest arrives unchanged, and the engine is left without a pending exception.
TEST(PageValueWebView, MessagesFromARealPage)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    MainLoopPump pump;
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Must come before the page loads, or its script finds no probe handler to post to.
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(manager, "probe"));
    struct Received {
        std::vector<std::optional<Json>> values;
        bool exceptionLeft = false;
    } received;
    g_signal_connect(manager, "script-message-received::probe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                         auto& received = *static_cast<Received*>(data);
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         received.values.push_back(ToolsBridgePolicy::pageValue(value));
                         // Accumulates with |=, so a later message without an exception cannot
                         // hide an earlier one.
                         received.exceptionLeft |= jsc_context_get_exception(jsc_value_get_context(value)) != nullptr;
                     }),
                     &received);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_ref_sink(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<script>"
                              "const post = (v) => window.webkit.messageHandlers.probe.postMessage(v);"
                              "post({action: 'minutesStart', payload: {title: 'Safe\\uD800\\u0007'}});"
                              "post({action: 'x', payload: {'title\\u0000': 1}});"
                              "post({action: 'minutesStart', payload: {title: 'ok\\u0000\\u{1F3D7}', n: NaN}});"
                              "</script>",
                              "http://localhost/");
    ASSERT_TRUE(pump.runUntil([&] { return received.values.size() == 3; }));
    EXPECT_FALSE(received.values[0]);
    EXPECT_FALSE(received.values[1]);
    ASSERT_TRUE(received.values[2]);
    const Json& payload = (*received.values[2])["payload"];
    // Seven bytes: "ok", the NUL and four UTF-8 bytes for U+1F3D7. Without the explicit length the
    // string would end at the NUL.
    EXPECT_EQ(payload["title"].get<std::string>(), std::string("ok\0\U0001F3D7", 7));
    EXPECT_TRUE(std::isnan(payload["n"].get<double>()));
    EXPECT_FALSE(received.exceptionLeft);
    g_object_unref(view);
    g_object_unref(manager);
}

} // namespace
} // namespace pellomar
