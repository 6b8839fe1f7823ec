#pragma once
// The Windows edition's page host: the launcher's borderless window with a WebView2 view.
#include <memory>

#include "platform/page_host.h"

namespace quor::platform {

std::unique_ptr<PageHost> make_webview2_page_host();

}  // namespace quor::platform
