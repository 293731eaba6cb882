// The compiled part of Beast and Asio, built once for the whole program. Every
// other file sees BOOST_BEAST_SEPARATE_COMPILATION and
// BOOST_ASIO_SEPARATE_COMPILATION (public definitions of the library), so it
// only declares what these two headers define here: without them each file
// that touches a socket or a parser would compile the same code again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
