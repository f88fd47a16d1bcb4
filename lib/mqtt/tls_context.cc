/*
 * Turns the paths in TlsOptions into an SSL_CTX, reading the files from disk on each call and
 * parsing them from memory. Both checkTlsFiles() and TlsContext::load() load the library first and
 * then go through makeContext(), so a check and a real connection share the same parsing. An
 * unusable file travels as a TlsFileError beside the context; checkTlsFiles() reports it as a bare
 * reason with the file in `detail`, load() as one line with the path.
 */
#include "lib/mqtt/tls_context.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "lib/mqtt/openssl.h"
#include "lib/mqtt/sockio.h"
#include "lib/sys/sys.h"

namespace mqtt {
namespace {

// The loaded library; only once openssl() has succeeded, which load() and
// checkTlsFiles() make sure of before anything else here runs.
const OpenSsl& lib() { return *openssl().value(); }

// Files larger than this are no certificate or key anyone means; the system's
// own bundle is a few hundred kilobytes.
constexpr size_t kMaxFile = 16 * 1024 * 1024;

// Which file is unusable, and why.
struct TlsFileError {
  TlsFile file;
  std::string reason;
};

// The deleters go through lib(), so no handle may exist before openssl() has succeeded. unique_ptr
// skips them for null, which is what a failed parse gives.
struct CtxFree {
  void operator()(SSL_CTX* c) const { lib().SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct BioFree {
  void operator()(BIO* b) const { lib().BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { lib().X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* k) const { lib().EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key file is never to prompt on a terminal for a passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// The whole file, or why not ("open: permission denied").
sys::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return sys::Error{sys::Errc::kInvalid, sys::systemError("open", errno)};
  OwnedFd owned(fd);
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sys::wipe(text);
      return sys::Error{sys::Errc::kInvalid, sys::systemError("read", err)};
    }
    // Tested before the append: a file of exactly 16777216 bytes is accepted, one byte more is
    // not. The limit also keeps the size within the int that memoryBio() casts to.
    if (text.size() + static_cast<size_t>(n) > kMaxFile) {
      sys::wipe(text);
      return sys::Error{sys::Errc::kInvalid, "larger than 16 MiB"};
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  // The buffer may still hold part of a private key; a plain memset just before the return could
  // be optimized away.
  explicit_bzero(chunk, sizeof chunk);
  return text;
}

// The BIO reads straight from the string's bytes without copying them, so `text` must outlive it
// and stay unchanged while it is in use.
BioPtr memoryBio(const std::string& text) {
  const OpenSsl& L = lib();
  return BioPtr(L.BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::optional<TlsFileError> loadCA(SSL_CTX* ctx, const std::string& path) {
  const OpenSsl& L = lib();
  auto text = readFile(path);
  if (!text.ok()) return TlsFileError{TlsFile::kCA, std::move(text.error().text)};
  BioPtr bio = memoryBio(text.value());
  X509_STORE* store = L.SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509Ptr cert{L.PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) {
    L.X509_STORE_add_cert(store, cert.get());  // takes its own reference; a duplicate is fine
    ++count;
  }
  L.ERR_clear_error();  // the end of the file reads as an error
  // The loop's closing null looks the same for a good bundle and a useless file, so the count
  // decides: three certificates pass, a file holding only a key gives 0.
  if (count == 0) return TlsFileError{TlsFile::kCA, "no certificate in it"};
  return std::nullopt;
}

std::optional<TlsFileError> loadClientCertificate(SSL_CTX* ctx, const TlsOptions& options) {
  const OpenSsl& L = lib();
  auto certText = readFile(options.certFile);
  if (!certText.ok()) return TlsFileError{TlsFile::kCertificate, std::move(certText.error().text)};
  BioPtr bio = memoryBio(certText.value());
  X509Ptr leaf{L.PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)};
  if (!leaf) {
    L.ERR_clear_error();
    return TlsFileError{TlsFile::kCertificate, "no certificate in it"};
  }
  // Set before the loop below, because chain certificates attach to the context's current
  // certificate. The context takes its own reference, so `leaf` still frees its one.
  L.SSL_CTX_use_certificate(ctx, leaf.get());
  // The rest of the file is the chain up to the CA, sent along.
  while (X509* more = L.PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    L.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, more);  // takes it
  }
  L.ERR_clear_error();

  auto keyText = readFile(options.keyFile);
  if (!keyText.ok()) return TlsFileError{TlsFile::kKey, std::move(keyText.error().text)};
  BioPtr keyBio = memoryBio(keyText.value());
  KeyPtr key{L.PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)};
  // The BIO still points into the key's text, so it goes before that text is overwritten; the
  // parsed key needs neither.
  keyBio.reset();
  sys::wipe(keyText.value());
  if (!key) {
    int reason = ERR_GET_REASON(L.ERR_peek_last_error());
    L.ERR_clear_error();
    if (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_PROBLEMS_GETTING_PASSWORD)
      return TlsFileError{TlsFile::kKey, "the key is encrypted, which is not supported"};
    return TlsFileError{TlsFile::kKey, "no private key in it"};
  }
  L.SSL_CTX_use_PrivateKey(ctx, key.get());
  // Compares the two halves held by the context, so it comes after both have been set; a mismatch
  // is blamed on the key file.
  bool match = L.SSL_CTX_check_private_key(ctx) == 1;
  L.ERR_clear_error();
  if (!match) return TlsFileError{TlsFile::kKey, "the key does not match the certificate"};
  return std::nullopt;
}

// A context with every file of `options` read anew.
sys::Result<CtxPtr> makeContext(const TlsOptions& options, std::optional<TlsFileError>* fileError) {
  // A failed Result means that the library made no context; an unusable file is told through
  // `*fileError` while the Result is still ok. Callers pass it in empty and test both before using
  // the context.
  const OpenSsl& L = lib();
  CtxPtr ctx(L.SSL_CTX_new(L.TLS_client_method()));
  if (!ctx) {
    L.ERR_clear_error();
    return sys::Error{sys::Errc::kSystem, "tls: the library could not make a context"};
  }
  L.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // With the second mode a repeated write may come from another address, as when an append has
  // moved the waiting plaintext.
  L.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE,
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  // One connection at a time, and a new one only after a failure or a loss:
  // nothing to gain from resuming sessions.
  L.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  if (options.verify) {
    L.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (options.caFile.empty()) {
      L.SSL_CTX_set_default_verify_paths(ctx.get());
      L.ERR_clear_error();
    } else if (auto e = loadCA(ctx.get(), options.caFile)) {
      *fileError = std::move(e);
      return ctx;
    }
  } else {
    L.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  // Both paths empty means no client certificate; just one of them set is an error, blamed on the
  // option left empty.
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    if (options.certFile.empty()) {
      *fileError = TlsFileError{TlsFile::kCertificate, "no certificate file for the key"};
    } else if (options.keyFile.empty()) {
      *fileError = TlsFileError{TlsFile::kKey, "no key file for the certificate"};
    } else {
      *fileError = loadClientCertificate(ctx.get(), options);
    }
  }
  return ctx;
}

const char* fileName(TlsFile file) {
  switch (file) {
    case TlsFile::kCA:
      return "CA file";
    case TlsFile::kCertificate:
      return "certificate file";
    case TlsFile::kKey:
      return "key file";
    case TlsFile::kLibrary:
      break;
  }
  return "file";
}

const std::string& pathOf(const TlsOptions& options, TlsFile file) {
  switch (file) {
    case TlsFile::kCA:
      return options.caFile;
    case TlsFile::kCertificate:
      return options.certFile;
    case TlsFile::kKey:
      return options.keyFile;
    case TlsFile::kLibrary:
      break;
  }
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  return none;
}

}  // namespace

sys::Result<void> checkTlsFiles(const TlsOptions& options) {
  if (auto loaded = openssl(); !loaded.ok())
    return sys::Error{sys::Errc::kInvalid, loaded.error().text,
                      static_cast<int>(TlsFile::kLibrary)};
  std::optional<TlsFileError> fileError;
  TlsOptions checked = options;
  checked.verify = true;  // the CA file is read also when it will be ignored
  auto ctx = makeContext(checked, &fileError);
  if (!ctx.ok())
    return sys::Error{sys::Errc::kInvalid, ctx.error().text, static_cast<int>(TlsFile::kCA)};
  if (fileError)
    return sys::Error{sys::Errc::kInvalid, fileError->reason, static_cast<int>(fileError->file)};
  return {};
}

sys::Result<TlsContext> TlsContext::load(const TlsOptions& options) {
  auto loaded = openssl();
  if (!loaded.ok()) return sys::Error{sys::Errc::kInvalid, "tls: " + loaded.error().text};
  std::optional<TlsFileError> fileError;
  auto ctx = makeContext(options, &fileError);
  if (!ctx.ok()) return std::move(ctx.error());
  if (fileError) {
    // With a keyFile of "k.pem" that holds no key, this reads "tls: key file k.pem: no private key
    // in it".
    return sys::Error{sys::Errc::kInvalid, std::string("tls: ") + fileName(fileError->file) + " " +
                                               pathOf(options, fileError->file) + ": " +
                                               fileError->reason};
  }
  // release() passes ownership to the TlsContext, whose destructor frees it. A certFile set here
  // has its key loaded too, since one without the other has failed above.
  return TlsContext(ctx.value().release(), !options.certFile.empty());
}

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) lib().SSL_CTX_free(ctx_);
}

// Leaves the source null, so that only one of the two frees the context.
TlsContext::TlsContext(TlsContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), hasCertificate_(other.hasCertificate_) {}

}  // namespace mqtt
