// The one translation unit that compiles Asio's implementation (separate compilation keeps
// the heavy templates out of every other file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
