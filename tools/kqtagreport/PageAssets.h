#pragma once

#include <string_view>

namespace kq::audit {

// The page's style sheet and script, page/report.css and page/report.js, as the build embeds them.
extern const std::string_view kPageStyle;
extern const std::string_view kPageScript;

}  // namespace kq::audit
