#include "http/server/socket_lease.h"

#include <stdexcept>
#include <string>

namespace zavivede::http {

void keepLendingRule(bool kept, const char* what) {
  if (!kept) throw std::logic_error(std::string("http: socket hand-off broken: ") + what);
}

template class BasicSocketLender<boost::asio::ip::tcp::socket>;
template class BasicSocketLease<boost::asio::ip::tcp::socket>;

}  // namespace zavivede::http
