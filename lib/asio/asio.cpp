// The compiled part of Boost.Asio (with its SSL layer) and Boost.Beast, built once here.
//
// Both libraries are header-only by default: every file that includes them compiles their
// non-template code again, which makes the transports, the listener and the test servers the
// slowest files of the build. With BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (set for the whole project in cmake/scanner.cmake) that code
// is only declared in the headers and defined in this one file.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
