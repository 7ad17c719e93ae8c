#pragma once

// How long a main context went without running its sources: a 10 ms timeout source on the context notes the
// longest time between two of its dispatches. A loop held by blocking work shows as a gap of that length.

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace pellomar {

class LoopGapMeter {
public:
    explicit LoopGapMeter(GMainContext* context) : last_(g_get_monotonic_time())
    {
        source_ = g_timeout_source_new(10);
        g_source_set_callback(
            source_,
            [](gpointer data) -> gboolean {
                auto* meter = static_cast<LoopGapMeter*>(data);
                const gint64 now = g_get_monotonic_time();
                meter->longest_ = std::max(meter->longest_, now - meter->last_);
                meter->last_ = now;
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_attach(source_, context);
    }
    ~LoopGapMeter()
    {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    LoopGapMeter(const LoopGapMeter&) = delete;
    LoopGapMeter& operator=(const LoopGapMeter&) = delete;

    // The longest gap so far, up to now (a gap still open counts).
    std::chrono::milliseconds longest() const
    {
        const gint64 open = g_get_monotonic_time() - last_;
        return std::chrono::milliseconds(std::max(longest_, open) / 1000);
    }

private:
    GSource* source_;
    gint64 last_;
    gint64 longest_ = 0;
};

} // namespace pellomar
