// The compiled parts of the header-only Boost libraries the gallery uses, in this one file of the
// program: Boost.JSON (the picture list) and Boost.URL (the names in links).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
