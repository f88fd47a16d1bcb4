// OpenSSL, loaded with dlopen(3) the first time TLS is asked for. A service
// that connects over plain TCP never maps libssl and libcrypto, which would
// cost it more resident memory than all of its own code.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/sys/result.h"

namespace mqtt {

// Every library function the TLS stream calls. The header's macros that
// stand for calls (SSL_CTX_set_mode and the like) are spelled out as the
// calls they stand for, through this table too.
#define MQTT_OPENSSL_FUNCTIONS(X)     \
  X(BIO_ctrl_get_write_guarantee)     \
  X(BIO_ctrl_pending)                 \
  X(BIO_free)                         \
  X(BIO_new_bio_pair)                 \
  X(BIO_new_mem_buf)                  \
  X(BIO_read)                         \
  X(BIO_write)                        \
  X(ERR_clear_error)                  \
  X(ERR_get_error)                    \
  X(ERR_peek_last_error)              \
  X(ERR_reason_error_string)          \
  X(EVP_PKEY_free)                    \
  X(PEM_read_bio_PrivateKey)          \
  X(PEM_read_bio_X509)                \
  X(SSL_CTX_check_private_key)        \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_get_cert_store)           \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_set_client_cert_cb)       \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_verify)               \
  X(SSL_CTX_use_PrivateKey)           \
  X(SSL_CTX_use_certificate)          \
  X(SSL_connect)                      \
  X(SSL_ctrl)                         \
  X(SSL_free)                         \
  X(SSL_get0_param)                   \
  X(SSL_get_error)                    \
  X(SSL_get_ex_data)                  \
  X(SSL_get_verify_result)            \
  X(SSL_new)                          \
  X(SSL_pending)                      \
  X(SSL_read_ex)                      \
  X(SSL_set_bio)                      \
  X(SSL_set_ex_data)                  \
  X(SSL_shutdown)                     \
  X(SSL_write_ex)                     \
  X(TLS_client_method)                \
  X(X509_STORE_add_cert)              \
  X(X509_VERIFY_PARAM_set1_host)      \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_free)                        \
  X(X509_verify_cert_error_string)

struct OpenSsl {
#define MQTT_OPENSSL_MEMBER(name) decltype(&::name) name;
  MQTT_OPENSSL_FUNCTIONS(MQTT_OPENSSL_MEMBER)
#undef MQTT_OPENSSL_MEMBER
};

/// The library, loaded on the first call and kept for the life of the
/// process; later calls give the same table or the same error: kInvalid
/// "the OpenSSL library (libssl.so.3) could not be loaded: <dlerror>".
sys::Result<const OpenSsl*> openssl();

}  // namespace mqtt
