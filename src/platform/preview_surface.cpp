#include "platform/preview_surface.h"

#include "platform/gui_main_thread.h"

#include <gtk/gtk.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ruze::platform {

struct PreviewSurface::State {
    mpv_render_context* ctx = nullptr;
    std::thread thread;

    // What the render thread is asked to do.
    std::mutex mutex;
    std::condition_variable wake;
    bool update = false;   // libmpv has something new
    bool resized = false;  // the widget's size changed
    bool quit = false;
    int width = 0, height = 0;  // device pixels

    // The finished picture, painted by the window thread.
    mutable std::mutex picture_mutex;
    std::vector<std::uint8_t> picture;
    int picture_width = 0, picture_height = 0;
    std::size_t picture_stride = 0;
    std::atomic<int> scale{1};

    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> alive{false};
    std::atomic<bool> draw_queued{false};
    GtkWidget* widget = nullptr;  // window thread only; null once destroyed

    void request(bool State::*what) {
        {
            std::lock_guard lock(mutex);
            this->*what = true;
        }
        wake.notify_one();
    }
};

namespace {

using State = PreviewSurface::State;

// Called on libmpv's threads: only wakes the render thread, never calls into libmpv.
void on_update(void* data) { static_cast<State*>(data)->request(&State::update); }

gboolean queue_draw(gpointer data) {
    auto* held = static_cast<std::shared_ptr<State>*>(data);
    State& s = **held;
    s.draw_queued = false;
    if (s.widget) gtk_widget_queue_draw(s.widget);
    delete held;
    return G_SOURCE_REMOVE;
}

// The render thread: the only caller of libmpv's render functions after creation.
void render_loop(std::shared_ptr<State> s) {
    std::vector<std::uint8_t> back;
    for (;;) {
        int w = 0, h = 0;
        bool resized = false;
        {
            std::unique_lock lock(s->mutex);
            s->wake.wait(lock, [&] { return s->update || s->resized || s->quit; });
            if (s->quit) break;
            w = s->width;
            h = s->height;
            resized = s->resized;
            s->update = s->resized = false;
        }
        const std::uint64_t flags = mpv_render_context_update(s->ctx);
        if (!(flags & MPV_RENDER_UPDATE_FRAME) && !resized) continue;
        if (w <= 0 || h <= 0) continue;
        std::size_t stride = (static_cast<std::size_t>(w) * 4 + 63) & ~std::size_t{63};
        back.assign(stride * static_cast<std::size_t>(h), 0);
        int size[2] = {w, h};
        // "bgr0" is cairo's RGB24 in memory on a little-endian machine.
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_SW_SIZE, size},
            {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
            {MPV_RENDER_PARAM_SW_STRIDE, &stride},
            {MPV_RENDER_PARAM_SW_POINTER, back.data()},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_render(s->ctx, params) < 0) continue;
        {
            std::lock_guard lock(s->picture_mutex);
            s->picture.swap(back);
            s->picture_width = w;
            s->picture_height = h;
            s->picture_stride = stride;
        }
        ++s->frames;
        if (!s->draw_queued.exchange(true)) g_idle_add(queue_draw, new std::shared_ptr<State>(s));
    }
    // Freed before libmpv is destroyed, on the thread that rendered.
    mpv_render_context_free(s->ctx);
    s->ctx = nullptr;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    State& s = *static_cast<State*>(data);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    std::lock_guard lock(s.picture_mutex);
    if (s.picture.empty()) return TRUE;
    cairo_surface_t* img =
        cairo_image_surface_create_for_data(s.picture.data(), CAIRO_FORMAT_RGB24, s.picture_width, s.picture_height,
                                            static_cast<int>(s.picture_stride));
    cairo_surface_set_device_scale(img, s.scale, s.scale);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(img);
    return TRUE;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle* alloc, gpointer data) {
    State& s = *static_cast<State*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    s.scale = scale;
    {
        std::lock_guard lock(s.mutex);
        if (s.width == alloc->width * scale && s.height == alloc->height * scale) return;
        s.width = alloc->width * scale;
        s.height = alloc->height * scale;
        s.resized = true;
    }
    s.wake.notify_one();
}

// The widget goes with its window: the render thread ends and frees the render context.
void on_destroy(GtkWidget*, gpointer data) {
    State& s = *static_cast<State*>(data);
    s.widget = nullptr;
    s.alive = false;
    s.request(&State::quit);
    if (s.thread.joinable()) s.thread.join();
}

}  // namespace

std::shared_ptr<PreviewSurface> PreviewSurface::create(mpv_handle* mpv, int* error_code) {
    if (!check_gtk_main_thread("PreviewSurface::create")) {
        if (error_code) *error_code = MPV_ERROR_GENERIC;
        return nullptr;
    }
    auto state = std::make_shared<State>();
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    const int rc = mpv_render_context_create(&state->ctx, mpv, params);
    if (rc < 0) {
        if (error_code) *error_code = rc;
        return nullptr;
    }
    mpv_render_context_set_update_callback(state->ctx, on_update, state.get());
    // Keeps libmpv's video output up between clips, so that a stop draws an empty (black)
    // picture instead of leaving the last frame in place.
    mpv_set_property_string(mpv, "force-window", "yes");

    std::shared_ptr<PreviewSurface> surface(new PreviewSurface());
    surface->state_ = state;
    surface->widget_ = gtk_drawing_area_new();
    state->widget = surface->widget_;
    state->alive = true;
    g_signal_connect(surface->widget_, "draw", G_CALLBACK(on_draw), state.get());
    g_signal_connect(surface->widget_, "size-allocate", G_CALLBACK(on_size_allocate), state.get());
    g_signal_connect(surface->widget_, "destroy", G_CALLBACK(on_destroy), state.get());
    // The signal handlers use the state until the widget is gone; the widget keeps it alive.
    g_object_set_data_full(G_OBJECT(surface->widget_), "ruze-preview-state", new std::shared_ptr<State>(state),
                           [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    state->thread = std::thread(render_loop, state);
    return surface;
}

PreviewSurface::~PreviewSurface() = default;

int PreviewSurface::attach() const { return state_->alive ? 0 : MPV_ERROR_UNINITIALIZED; }

std::optional<std::uint32_t> PreviewSurface::pixel(int x, int y) const {
    const int scale = state_->scale;
    x *= scale;
    y *= scale;
    std::lock_guard lock(state_->picture_mutex);
    if (state_->picture.empty() || x < 0 || y < 0 || x >= state_->picture_width || y >= state_->picture_height)
        return std::nullopt;
    const std::uint8_t* p = state_->picture.data() + static_cast<std::size_t>(y) * state_->picture_stride +
                            static_cast<std::size_t>(x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint64_t PreviewSurface::frames_rendered() const { return state_->frames; }

}  // namespace ruze::platform
