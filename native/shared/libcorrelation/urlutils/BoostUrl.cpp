// The URL parser's own sources, compiled once into this library (the parser is used
// header-only; no separate library is linked).
#include <boost/url/src.hpp>
