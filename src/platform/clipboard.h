// The system clipboard (text only).
#pragma once

#include <string>
#include <string_view>

namespace ruze::platform {

// Replaces the clipboard's content with utf8 as text. Returns an empty string on success, else the
// error text for the page. Must run on the GTK main thread.
std::string write_clipboard_text(std::string_view utf8);

}  // namespace ruze::platform
