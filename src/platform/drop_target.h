// The main window's own drop target: files and links dropped anywhere on the window become
// callbacks instead of drops inside the page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace ruze::platform {

struct DropCallbacks {
    std::function<void(std::vector<std::string> paths)> files;  // at least one path
    std::function<void(std::string url)> url;                   // trimmed, starts with "http"
};

// What a drop carries, as the drag source offered it.
struct DropData {
    std::vector<std::string> uris;  // text/uri-list entries (file:// and others)
    std::optional<std::string> text;
};

// The outcome of a drop: files win over text; text counts only when, trimmed of white space at
// both ends, it is at least 4 bytes long and starts with lowercase "http".
struct DropOutcome {
    std::vector<std::string> paths;
    std::optional<std::string> url;
};
DropOutcome interpret_drop(const DropData& data);

// Replaces widget's own drop handling (and that of the web view inside it) with ours. Every drag
// is accepted with the copy action. Main thread only.
void install_drop_target(GtkWidget* widget, DropCallbacks callbacks);

}  // namespace ruze::platform
