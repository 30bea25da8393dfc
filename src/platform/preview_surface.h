// The preview player's picture inside the main window: a GTK widget that libmpv's render API
// draws into, meant to lie beneath the transparent web view. libmpv renders in software on a
// thread of this surface's own; the window thread only paints the finished picture. So the
// window thread never calls libmpv's render functions, and the render thread never waits on the
// player's lock or on the window thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

typedef struct _GtkWidget GtkWidget;
struct mpv_handle;

namespace ruze::platform {

class PreviewSurface {
public:
    // Creates the widget and libmpv's render context on mpv. GTK main thread, before libmpv
    // creates its video output (before the first load). On failure: null, and *error_code holds
    // libmpv's error code. The widget is not yet in any container.
    static std::shared_ptr<PreviewSurface> create(mpv_handle* mpv, int* error_code);

    PreviewSurface(const PreviewSurface&) = delete;
    PreviewSurface& operator=(const PreviewSurface&) = delete;
    ~PreviewSurface();

    GtkWidget* widget() const { return widget_; }

    // The drawing-target step of a load: 0 while the render context lives, an error code once
    // the widget is gone (libmpv would otherwise open a window of its own). Any thread; never
    // waits.
    int attach() const;

    // The last finished picture's pixel (0xRRGGBB) at widget coordinates; nothing while no
    // picture has been rendered or the point lies outside it. Any thread.
    std::optional<std::uint32_t> pixel(int x, int y) const;
    // How many pictures the render thread has finished.
    std::uint64_t frames_rendered() const;

    struct State;

private:
    PreviewSurface() = default;
    std::shared_ptr<State> state_;
    GtkWidget* widget_ = nullptr;
};

}  // namespace ruze::platform
