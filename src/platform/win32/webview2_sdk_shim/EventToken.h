// WebView2.h includes the Windows SDK's "EventToken.h"; MinGW-w64 ships the same declarations as
// <eventtoken.h>, and Linux file names are case-sensitive.
#pragma once
#include <eventtoken.h>
