#pragma once
// The product's web site: the help pages and the browser-extension pages live below it.
inline constexpr const char* kShellProductWebSite = "https://orvalo.app";
