#pragma once

#include <memory>

// One owner for every handle of a C library (OpenSSL, NSS, curl, PKCS#11):
//
//   using X509Cert = Owned<X509, X509_free>;
//   X509Cert certificate(d2i_X509(...));
//
// The deleter is a type, not a stored function pointer, so the owner is as
// small as the raw pointer, and no free call appears in the logic. Each kind
// is named once: the OpenSSL and curl owners in base/handles.h.
namespace zavivede {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* handle) const {
    if (handle) Free(handle);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

}  // namespace zavivede
