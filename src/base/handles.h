#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "base/owned.h"

// The owner of every kind of OpenSSL and curl handle the agent, its tests and
// its benchmarks hold: one name per kind, used everywhere.
namespace zavivede {

namespace handles_detail {

// OPENSSL_free and sk_X509_free are macros or per-file inline functions, so
// the owners call them through these.
inline void freeOpensslMemory(void* memory) { OPENSSL_free(memory); }
inline void freeX509Stack(STACK_OF(X509) * stack) { OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(stack)); }

}  // namespace handles_detail

// OpenSSL
using Bio = Owned<BIO, BIO_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using BignumCtx = Owned<BN_CTX, BN_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using X509Cert = Owned<X509, X509_free>;
using X509Req = Owned<X509_REQ, X509_REQ_free>;
using X509Name = Owned<X509_NAME, X509_NAME_free>;
using X509Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;
// The stack alone: the certificates on it have owners of their own.
using X509Stack = Owned<STACK_OF(X509), handles_detail::freeX509Stack>;
using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Pkcs12 = Owned<PKCS12, PKCS12_free>;
using LibraryContext = Owned<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using Provider = Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload>;
using EncoderCtx = Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using DecoderCtx = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
// Memory OpenSSL allocated for its caller: what i2d_* and PEM_read_bio
// write out, a text from ASN1_STRING_to_UTF8.
template <class T>
using OpensslMemory = Owned<T, handles_detail::freeOpensslMemory>;

// curl
using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlList = Owned<curl_slist, curl_slist_free_all>;
using CurlUrl = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

}  // namespace zavivede
