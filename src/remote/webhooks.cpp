#include "remote/webhooks.h"

#include <mutex>

namespace ruze::remote {

namespace {
struct CurrentClip {
    std::mutex mutex;
    std::optional<std::string> id;
};
CurrentClip& current() {
    static CurrentClip c;
    return c;
}
}  // namespace

void set_current_clip(const std::string& clip_id) {
    std::lock_guard lock(current().mutex);
    current().id = clip_id;
}

std::optional<std::string> current_clip() {
    std::lock_guard lock(current().mutex);
    return current().id;
}

void clear_current_clip() {
    std::lock_guard lock(current().mutex);
    current().id.reset();
}

}  // namespace ruze::remote
