#pragma once
// The pages the web server answers a request challenged by the anti-CC rules
// with, of a site and of the node group alike.

#include <string_view>

namespace qv {

inline constexpr std::string_view kCaptchaPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
    "close\r\nCache-Control: no-cache,no-store\r\n\r\n<html><body><img "
    "src='/TORVEL_CCIMG.php?k={{session_key}}'><form action='/TORVEL_CCIMG.php' "
    "method='get'><input name='k' value='{{session_key}}' type='hidden'><input name='v' "
    "value=''/><input type='submit'/></form></body></html>";
inline constexpr std::string_view kScriptPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
    "keep-alive\r\nCache-Control: no-cache,no-store\r\n\r\n<html><body><script "
    "language=\"javascript\">{{revert:url}};window.location=url;</script></body></html>\n";
inline constexpr std::string_view kRedirectPage =
    "HTTP/1.1 302 FOUND\r\nConnection: keep-alive\r\nLocation: {{url}}\r\n\r\n<html><body><a "
    "href=\"{{url}}\">continue</a></body></html>\n";

}  // namespace qv
