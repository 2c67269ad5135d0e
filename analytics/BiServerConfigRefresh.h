#pragma once

#include <string>

// The host part of a URL: what follows the first ':' and its slashes, up to the next '/'
// ("https://h:8443/p" gives "h:8443"; a text without ':' is read from its start). Empty
// when there is none.
std::string hostFromUrl(std::string url);
